// Which channel data an entry name holds. A channel data entry's name ends in
// "/" SEGMENT "/channels/" CHANNEL ".dat", the segment written in decimal as
// 0 to 255 are (no sign, no leading zero); what comes before is not looked
// at. get_channel_data finds the entries of one (segment, channel) by that
// suffix, and the index reads the same rule backwards, from the names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morv {

// "/" + segment in decimal + "/channels/" + channel + ".dat".
std::string channel_data_suffix(std::uint8_t segment, std::string_view channel);

// Whether the raw name ends with `suffix`, byte for byte.
bool name_ends_with(std::span<const std::uint8_t> raw_name, std::string_view suffix);

// One way of reading a name as a channel data suffix: a "/channels/" with a
// segment in front of it, the name ending in ".dat" after it. The channel is
// everything between the two; the stem, everything before the "/" that starts
// the suffix.
struct NameReading {
    std::uint16_t channels_at = 0;  // where "/channels/" starts (names are at most 65,535 bytes)
    std::uint8_t segment = 0;
    std::uint8_t segment_digits = 0;

    std::size_t stem_length() const { return std::size_t{channels_at} - segment_digits - 1; }
    std::string_view channel(std::string_view name) const;
    std::string_view stem(std::string_view name) const { return name.substr(0, stem_length()); }
};

// The raw name as text, bytes unchanged.
inline std::string_view name_text(std::span<const std::uint8_t> raw_name) {
    return {reinterpret_cast<const char*>(raw_name.data()), raw_name.size()};
}

// The position that `stem` gives, the part of a data entry's name in front of
// its channel data suffix ("index/12/segments" for
// "index/12/segments/0/channels/h.dat"). A writer names each entry after the
// position its curve belongs to, while the curves' order is the archive's; a
// tool that unpacks and re-packs a file keeps the names but may store the
// entries in another order, and then only the names still tell where each
// curve goes. The last "/"-separated component of the stem that holds no
// byte other than an ASCII digit decides, an empty component included: with
// 1 to 9 digits it is the position, read in decimal ("01" and "1" are both
// 1); empty or longer, the stem gives none. A stem without such a component
// gives none, kNoPosition.
inline constexpr std::uint32_t kNoPosition = 0xFFFFFFFF;
std::uint32_t name_position(std::string_view stem);

// Where in `stem` the digits that name_position reads lie, [first, last);
// nothing where it gives kNoPosition.
struct PositionDigits {
    std::size_t first = 0;
    std::size_t last = 0;
};
std::optional<PositionDigits> position_digits(std::string_view stem);

// A position's digits read in decimal, or kNoPosition for text that could
// not be one (empty, longer than nine digits, or anything but ASCII digits).
std::uint32_t position_value(std::string_view digits);

// Appends every reading of `name` to `readings`, front to back: one for each
// "/channels/" in it that has a segment in front, so that
// "a/1/channels/x/0/channels/h.dat" reads as channel "x/0/channels/h" of
// segment 1 and as channel "h" of segment 0. The name ends with the
// channel_data_suffix of exactly these (segment, channel) pairs. Returns the
// number appended: none for a name longer than 65,535 bytes (no archive
// records one), one not ending in ".dat", or one whose "/channels/" have no
// segment in front ("/01/", a sign, above 255, no "/" before the digits).
std::size_t append_name_readings(std::string_view name, std::vector<NameReading>& readings);

}  // namespace morv
