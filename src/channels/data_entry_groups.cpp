#include "channels/data_entry_groups.h"

#include "channels/name_positions.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace morv {

namespace {

// The fixed parts of channel_data_suffix: "/" SEGMENT "/channels/" NAME ".dat".
constexpr std::string_view kChannelsDirectory = "/channels/";
constexpr std::string_view kDataExtension = ".dat";
constexpr unsigned kLargestSegment = 255;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The segment whose decimal text ends right before `end` and follows a "/":
// digits as std::to_string writes them for 0 to 255, nothing else. Gives
// where that "/", and with it the channel data suffix, starts.
std::optional<std::size_t> segment_before(std::string_view name, std::size_t end, std::uint8_t& segment) {
    std::size_t start = end;
    while (start > 0 && is_digit(name[start - 1]) && end - start < 4) --start;
    const std::size_t digits = end - start;
    if (digits == 0 || digits > 3 || start == 0 || name[start - 1] != '/') return std::nullopt;
    if (digits > 1 && name[start] == '0') return std::nullopt;
    unsigned value = 0;
    for (std::size_t at = start; at < end; ++at) value = value * 10 + static_cast<unsigned>(name[at] - '0');
    if (value > kLargestSegment) return std::nullopt;
    segment = static_cast<std::uint8_t>(value);
    return start - 1;
}

// Groups are keyed by the segment byte followed by the channel's bytes.
std::string& group_key(std::string& key, std::uint8_t segment, std::string_view channel) {
    key.assign(1, static_cast<char>(segment));
    key.append(channel);
    return key;
}

// Lets the group index be searched with a string_view, without a copy.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

}  // namespace

void visit_data_entry_readings(std::span<const std::uint8_t> raw_name, const DataEntryVisitor& visit) {
    const std::string_view name(reinterpret_cast<const char*>(raw_name.data()), raw_name.size());
    if (!name.ends_with(kDataExtension)) return;
    const std::size_t channel_end = name.size() - kDataExtension.size();
    // A byte loop with a fixed-length compare: names are short and hold many
    // "/", so a library search per occurrence costs more than it saves.
    for (std::size_t at = 0; at + kChannelsDirectory.size() <= channel_end; ++at) {
        if (name[at] != '/' ||
            std::memcmp(name.data() + at, kChannelsDirectory.data(), kChannelsDirectory.size()) != 0) {
            continue;
        }
        const std::size_t channel_start = at + kChannelsDirectory.size();
        std::uint8_t segment = 0;
        const std::optional<std::size_t> suffix_start = segment_before(name, at, segment);
        if (!suffix_start) continue;
        const std::string_view channel = name.substr(channel_start, channel_end - channel_start);
        if (!utf8_error_detail(channel).empty()) continue;
        visit(DataEntryReading{segment, channel, name.substr(0, *suffix_start)});
    }
}

Result<std::vector<DataEntryGroup>> list_data_entry_groups(DataArchive& archive) {
    // The walk hands over names first and the matching entries (with their
    // ZIP64-widened sizes) at the end, so each reading of a name is noted as
    // (ordinal of the accepted entry, group) and sized afterwards.
    std::vector<DataEntryGroup> groups;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> group_of_key;
    std::vector<std::pair<std::size_t, std::size_t>> readings;
    std::size_t accepted = 0;
    std::string key;

    // A file has a handful of channels and segments: scanning the first
    // groups beats hashing every name; the index serves the rest.
    constexpr std::size_t kScannedGroups = 16;
    const auto group_index = [&](std::uint8_t segment, std::string_view channel) {
        const std::size_t scanned = std::min(groups.size(), kScannedGroups);
        for (std::size_t at = 0; at < scanned; ++at) {
            if (groups[at].segment == segment && groups[at].channel == channel) return at;
        }
        const std::string_view lookup = group_key(key, segment, channel);
        auto found = group_of_key.find(lookup);
        if (found == group_of_key.end()) {
            found = group_of_key.emplace(lookup, groups.size()).first;
            groups.push_back(DataEntryGroup{segment, std::string(channel), 0, 0, {}});
        }
        return found->second;
    };
    // Names come in directory order, so each group's positions do too.
    const DataEntryVisitor note = [&](const DataEntryReading& reading) {
        const std::size_t group = group_index(reading.segment, reading.channel);
        readings.emplace_back(accepted, group);
        groups[group].name_positions.push_back(name_position(reading.stem));
    };
    const NameTest is_data_entry = [&](std::span<const std::uint8_t> raw_name) {
        const std::size_t before = readings.size();
        visit_data_entry_readings(raw_name, note);
        if (readings.size() == before) return false;
        ++accepted;
        return true;
    };
    MORV_ASSIGN_OR_RETURN(const std::vector<EntryLocation> entries, find_entries(archive, is_data_entry));

    for (const auto& [ordinal, group] : readings) {
        DataEntryGroup& into = groups[group];
        ++into.entries;
        into.largest_uncompressed_size = std::max(into.largest_uncompressed_size, entries[ordinal].uncompressed_size);
    }
    std::sort(groups.begin(), groups.end(), [](const DataEntryGroup& a, const DataEntryGroup& b) {
        return a.segment != b.segment ? a.segment < b.segment : a.channel < b.channel;
    });
    return groups;
}

}  // namespace morv
