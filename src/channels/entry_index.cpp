#include "channels/entry_index.h"

#include "archive/records.h"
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

void data_entry_readings(std::span<const std::uint8_t> raw_name, std::vector<DataEntryReading>& readings) {
    readings.clear();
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
        readings.push_back(DataEntryReading{segment, channel, name.substr(0, *suffix_start)});
    }
}

EntryIndex::EntryIndex(std::vector<EntryGroup> groups) : groups_(std::move(groups)) {
    std::sort(groups_.begin(), groups_.end(), [](const EntryGroup& a, const EntryGroup& b) {
        return a.segment != b.segment ? a.segment < b.segment : a.channel < b.channel;
    });
}

const EntryGroup* EntryIndex::find(std::uint8_t segment, std::string_view channel) const {
    const auto found =
        std::lower_bound(groups_.begin(), groups_.end(), std::pair(segment, channel),
                         [](const EntryGroup& group, const std::pair<std::uint8_t, std::string_view>& key) {
                             return group.segment != key.first ? group.segment < key.first
                                                               : std::string_view(group.channel) < key.second;
                         });
    if (found == groups_.end() || found->segment != segment || found->channel != channel) return nullptr;
    return &*found;
}

Result<EntryIndex> index_data_entries(DataArchive& archive, const NameTest& also, const EntrySink& also_sink) {
    std::vector<EntryGroup> groups;
    std::vector<bool> readable;  // of each group: whether its channel is valid UTF-8
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> group_of_key;
    std::string key;

    // A file has a handful of channels and segments: scanning the first
    // groups beats hashing every name; the index serves the rest. A channel's
    // bytes are checked to be UTF-8 once, when its group is made.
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
            groups.push_back(EntryGroup{segment, std::string(channel), {}, {}, 0});
            readable.push_back(utf8_error_detail(channel).empty());
        }
        return found->second;
    };

    // The walk hands over each entry right after its name passed: the test
    // notes the groups the name answers for, the sink the entry for each.
    // They are gathered in one list first, set aside for the most records the
    // directory can hold, and shared out once every group's size is known.
    struct Reading {
        std::size_t group;
        EntryLocation entry;
    };
    std::vector<Reading> found;
    constexpr std::uint64_t kLargestReservation = std::uint64_t{1} << 22;
    found.reserve(static_cast<std::size_t>(std::min(
        (archive.directory.end - archive.directory.start) / zip::kDirectoryRecordLength, kLargestReservation)));
    std::vector<DataEntryReading> readings;
    std::vector<std::size_t> groups_of_entry;
    bool wanted_also = false;
    const NameTest is_data_entry = [&](std::span<const std::uint8_t> raw_name) {
        groups_of_entry.clear();
        wanted_also = also && also(raw_name);
        data_entry_readings(raw_name, readings);
        for (const DataEntryReading& reading : readings) {
            const std::size_t group = group_index(reading.segment, reading.channel);
            if (!readable[group]) continue;
            groups_of_entry.push_back(group);
            groups[group].name_positions.push_back(name_position(reading.stem));
        }
        return wanted_also || !groups_of_entry.empty();
    };
    const EntrySink add_entry = [&](const EntryLocation& entry) {
        if (wanted_also) also_sink(entry);
        for (std::size_t group : groups_of_entry) found.push_back(Reading{group, entry});
    };
    MORV_TRY(find_entries(archive, is_data_entry, add_entry));

    for (EntryGroup& group : groups) group.entries.reserve(group.name_positions.size());
    for (const Reading& reading : found) {
        EntryGroup& into = groups[reading.group];
        into.entries.push_back(reading.entry);
        into.largest_uncompressed_size = std::max(into.largest_uncompressed_size, reading.entry.uncompressed_size);
    }

    std::vector<EntryGroup> kept;
    for (std::size_t group = 0; group < groups.size(); ++group) {
        if (readable[group]) kept.push_back(std::move(groups[group]));
    }
    return EntryIndex(std::move(kept));
}

}  // namespace morv
