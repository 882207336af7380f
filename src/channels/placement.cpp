/*
 * Accepts the names' positions all together or not at all, trying the cheap in-order test before
 * sorting to find duplicates.
 */
#include "channels/placement.h"

#include "channels/entry_names.h"

#include <algorithm>
#include <cstddef>

namespace morv {

std::optional<std::vector<std::uint32_t>> placement_by_names(std::span<const std::uint32_t> positions,
                                                             std::uint64_t curves) {
    std::vector<std::uint32_t> placement;
    placement.reserve(positions.size());
    for (const std::uint32_t position : positions) {
        // Tested separately, since kNoPosition would pass the range check if curves exceeded
        // 0xFFFFFFFF.
        if (position == kNoPosition || position >= curves) return std::nullopt;
        placement.push_back(position);
    }
    // A file written in order needs no search for duplicates.
    if (keeps_archive_order(placement)) return placement;
    // Sorts a copy, as placement's order ties positions to curves; {2, 0, 2} becomes {0, 2, 2},
    // exposing the repeat.
    std::vector<std::uint32_t> sorted = placement;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
    return placement;
}

bool keeps_archive_order(std::span<const std::uint32_t> placement) {
    for (std::size_t k = 0; k < placement.size(); ++k) {
        // Passing every k also rules out duplicates; an empty placement passes.
        if (placement[k] != k) return false;
    }
    return true;
}

}  // namespace morv
