#include "channels/name_positions.h"

#include <algorithm>
#include <cstddef>

namespace morv {

namespace {

// Nine digits always fit 32 bits; ten could not.
constexpr std::size_t kLongestPosition = 9;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::uint32_t> name_position(std::string_view stem) {
    // One pass from the end, as this runs for every entry of a directory: the
    // digits in front of `end` are taken, and where anything but a "/" or the
    // stem's start precedes them, the search goes on before the next "/".
    std::size_t end = stem.size();
    std::size_t start = end;
    while (true) {
        while (start > 0 && is_digit(stem[start - 1])) --start;
        if (start == 0 || stem[start - 1] == '/') break;
        const std::size_t slash = stem.rfind('/', start - 1);
        if (slash == std::string_view::npos) return std::nullopt;
        end = start = slash;
    }
    const std::size_t digits = end - start;
    if (digits == 0 || digits > kLongestPosition) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t at = start; at < end; ++at) value = value * 10 + static_cast<std::uint32_t>(stem[at] - '0');
    return value;
}

std::optional<std::vector<std::uint32_t>> placement_by_names(std::span<const std::optional<std::uint32_t>> positions,
                                                             std::uint64_t curves) {
    std::vector<std::uint32_t> placement;
    placement.reserve(positions.size());
    for (const std::optional<std::uint32_t>& position : positions) {
        if (!position || *position >= curves) return std::nullopt;
        placement.push_back(*position);
    }
    // A file written in order needs no search for duplicates.
    if (keeps_archive_order(placement)) return placement;
    std::vector<std::uint32_t> sorted = placement;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
    return placement;
}

bool keeps_archive_order(std::span<const std::uint32_t> placement) {
    for (std::size_t k = 0; k < placement.size(); ++k) {
        if (placement[k] != k) return false;
    }
    return true;
}

}  // namespace morv
