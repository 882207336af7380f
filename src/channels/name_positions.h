// Grid positions carried by data entry names. A writer names each entry after
// the position its curve belongs to ("index/12/segments/0/channels/h.dat" is
// position 12), while the curves' order is the archive's; a tool that unpacks
// and re-packs a file keeps the names but may store the entries in another
// order, and then only the names still tell where each curve goes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morv {

// The position that `stem` gives, the part of a data entry's name in front of
// its channel data suffix ("index/12/segments" for
// "index/12/segments/0/channels/h.dat"). The last "/"-separated component of
// the stem that holds no byte other than an ASCII digit decides, an empty
// component included: with 1 to 9 digits it is the position, read in decimal
// ("01" and "1" are both 1); empty or longer, the stem gives none. A stem
// without such a component gives none.
std::optional<std::uint32_t> name_position(std::string_view stem);

// Where the curves of one (segment, channel) belong, given the position that
// each entry's name gives, in archive order: those positions, when every entry
// has one, no two are the same and each is below `curves` (ilength x jlength);
// nullopt otherwise, and the curves keep the archive's order.
std::optional<std::vector<std::uint32_t>> placement_by_names(std::span<const std::optional<std::uint32_t>> positions,
                                                             std::uint64_t curves);

// Whether `placement` puts the k-th curve of the archive at position k for
// every k, so that placing by names and by archive order agree.
bool keeps_archive_order(std::span<const std::uint32_t> placement);

}  // namespace morv
