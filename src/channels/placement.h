// Where the curves of one (segment, channel) go on the grid, given the
// position each entry's name gives (name_position, kNoPosition for none).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morv {

// Those positions, in archive order, when every entry has one, no two are the
// same and each is below `curves` (ilength x jlength); nullopt otherwise, and
// the curves keep the archive's order.
std::optional<std::vector<std::uint32_t>> placement_by_names(std::span<const std::uint32_t> positions,
                                                             std::uint64_t curves);

// Whether `placement` puts the k-th curve of the archive at position k for
// every k, so that placing by names and by archive order agree.
bool keeps_archive_order(std::span<const std::uint32_t> placement);

}  // namespace morv
