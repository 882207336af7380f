#include "channels/entry_names.h"

#include <array>
#include <cstring>
#include <optional>

#include "header/numbers.h"

namespace morv {

namespace {

constexpr std::string_view kChannelsDirectory = "/channels/";
constexpr std::string_view kDataExtension = ".dat";
constexpr std::size_t kLongestName = 0xFFFF;
constexpr unsigned kLargestSegment = 255;
constexpr std::size_t kMostSegmentDigits = 3;
// Nine digits always fit 32 bits; ten could not.
constexpr std::size_t kLongestPosition = 9;

// How far "/channels/" can move on when the byte under its last place is
// the index: from that byte's last place in the rest of the text, or its
// whole length for a byte it does not hold.
constexpr std::array<std::uint8_t, 256> kShift = [] {
    std::array<std::uint8_t, 256> shift{};
    shift.fill(static_cast<std::uint8_t>(kChannelsDirectory.size()));
    for (std::size_t at = 0; at + 1 < kChannelsDirectory.size(); ++at) {
        shift[static_cast<unsigned char>(kChannelsDirectory[at])] =
            static_cast<std::uint8_t>(kChannelsDirectory.size() - 1 - at);
    }
    return shift;
}();

// The segment whose decimal text ends right before `end` and follows a "/":
// digits as std::to_string writes them for 0 to 255, nothing else.
std::optional<NameReading> reading_at(std::string_view name, std::size_t channels_at) {
    std::size_t start = channels_at;
    while (start > 0 && is_ascii_digit(name[start - 1]) && channels_at - start <= kMostSegmentDigits) --start;
    const std::size_t digits = channels_at - start;
    if (digits == 0 || digits > kMostSegmentDigits || start == 0 || name[start - 1] != '/') return std::nullopt;
    if (digits > 1 && name[start] == '0') return std::nullopt;
    unsigned value = 0;
    for (std::size_t at = start; at < channels_at; ++at) value = value * 10 + static_cast<unsigned>(name[at] - '0');
    if (value > kLargestSegment) return std::nullopt;
    return NameReading{static_cast<std::uint16_t>(channels_at), static_cast<std::uint8_t>(value),
                       static_cast<std::uint8_t>(digits)};
}

}  // namespace

std::string channel_data_suffix(std::uint8_t segment, std::string_view channel) {
    std::string suffix = "/";
    suffix += std::to_string(unsigned{segment});
    suffix += kChannelsDirectory;
    suffix += channel;
    suffix += kDataExtension;
    return suffix;
}

bool name_ends_with(std::span<const std::uint8_t> raw_name, std::string_view suffix) {
    return raw_name.size() >= suffix.size() &&
           std::memcmp(raw_name.data() + (raw_name.size() - suffix.size()), suffix.data(), suffix.size()) == 0;
}

std::string_view NameReading::channel(std::string_view name) const {
    const std::size_t start = std::size_t{channels_at} + kChannelsDirectory.size();
    return name.substr(start, name.size() - kDataExtension.size() - start);
}

std::optional<PositionDigits> position_digits(std::string_view stem) {
    // One pass from the end, as this runs for every entry of a directory: a
    // component that is not all digits is skipped back to the "/" before it.
    std::size_t end = stem.size();
    for (;;) {
        std::size_t start = end;
        while (start > 0 && is_ascii_digit(stem[start - 1])) --start;
        if (start == 0 || stem[start - 1] == '/') {
            const std::size_t digits = end - start;
            if (digits == 0 || digits > kLongestPosition) return std::nullopt;
            return PositionDigits{start, end};
        }
        while (start > 0 && stem[start - 1] != '/') --start;
        if (start == 0) return std::nullopt;
        end = start - 1;
    }
}

std::uint32_t position_value(std::string_view digits) {
    if (digits.empty() || digits.size() > kLongestPosition) return kNoPosition;
    std::uint32_t value = 0;
    for (const char digit : digits) {
        if (!is_ascii_digit(digit)) return kNoPosition;
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
    }
    return value;
}

std::uint32_t name_position(std::string_view stem) {
    const std::optional<PositionDigits> digits = position_digits(stem);
    return digits ? position_value(stem.substr(digits->first, digits->last - digits->first)) : kNoPosition;
}

std::size_t append_name_readings(std::string_view name, std::vector<NameReading>& readings) {
    if (name.size() > kLongestName || !name.ends_with(kDataExtension)) return 0;
    const std::size_t channel_end = name.size() - kDataExtension.size();
    const std::size_t before = readings.size();
    // Every "/channels/" that ends by the channel's end, found by comparing
    // the byte under its last place and moving on by how far that byte can
    // be from the end of "/channels/": a few probes for a usual name, where
    // a byte loop would look at every byte.
    constexpr std::size_t kLength = kChannelsDirectory.size();
    for (std::size_t at = 0; at + kLength <= channel_end;) {
        const char last = name[at + kLength - 1];
        if (last == '/' && std::memcmp(name.data() + at, kChannelsDirectory.data(), kLength - 1) == 0) {
            if (const std::optional<NameReading> reading = reading_at(name, at)) readings.push_back(*reading);
        }
        at += kShift[static_cast<unsigned char>(last)];
    }
    return readings.size() - before;
}

}  // namespace morv
