#include "channels/data_entry_groups.h"

#include <algorithm>
#include <map>

namespace morv {

namespace {

// The fixed parts of channel_data_suffix: "/" SEGMENT "/channels/" NAME ".dat".
constexpr std::string_view kChannelsDirectory = "/channels/";
constexpr std::string_view kDataExtension = ".dat";
constexpr unsigned kLargestSegment = 255;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The segment whose decimal text ends right before `end` and follows a "/":
// digits as std::to_string writes them for 0 to 255, nothing else.
bool segment_before(std::string_view name, std::size_t end, std::uint8_t& segment) {
    std::size_t start = end;
    while (start > 0 && is_digit(name[start - 1]) && end - start < 4) --start;
    const std::size_t digits = end - start;
    if (digits == 0 || digits > 3 || start == 0 || name[start - 1] != '/') return false;
    if (digits > 1 && name[start] == '0') return false;
    unsigned value = 0;
    for (std::size_t at = start; at < end; ++at) value = value * 10 + static_cast<unsigned>(name[at] - '0');
    if (value > kLargestSegment) return false;
    segment = static_cast<std::uint8_t>(value);
    return true;
}

// Groups are keyed by the segment byte followed by the channel's bytes, which
// orders them by segment, then channel.
std::string& group_key(std::string& key, std::uint8_t segment, std::string_view channel) {
    key.assign(1, static_cast<char>(segment));
    key.append(channel);
    return key;
}

}  // namespace

void visit_data_entry_readings(std::span<const std::uint8_t> raw_name, const DataEntryVisitor& visit) {
    const std::string_view name(reinterpret_cast<const char*>(raw_name.data()), raw_name.size());
    if (!name.ends_with(kDataExtension)) return;
    const std::size_t channel_end = name.size() - kDataExtension.size();
    for (std::size_t at = name.find(kChannelsDirectory); at != std::string_view::npos;
         at = name.find(kChannelsDirectory, at + 1)) {
        const std::size_t channel_start = at + kChannelsDirectory.size();
        if (channel_start > channel_end) break;
        std::uint8_t segment = 0;
        if (!segment_before(name, at, segment)) continue;
        const std::string_view channel = name.substr(channel_start, channel_end - channel_start);
        if (!utf8_error_detail(channel).empty()) continue;
        visit(segment, channel);
    }
}

Result<std::vector<DataEntryGroup>> list_data_entry_groups(DataArchive& archive) {
    // The walk hands over names first and the matching entries (with their
    // ZIP64-widened sizes) at the end, so each reading of a name is noted as
    // (ordinal of the accepted entry, group) and sized afterwards.
    std::vector<DataEntryGroup> groups;
    std::map<std::string, std::size_t, std::less<>> group_of_key;
    std::vector<std::pair<std::size_t, std::size_t>> readings;
    std::size_t accepted = 0;
    std::size_t last_group = SIZE_MAX;  // entries of one channel and segment tend to come together
    std::string key;

    const DataEntryVisitor note = [&](std::uint8_t segment, std::string_view channel) {
        if (last_group == SIZE_MAX || groups[last_group].segment != segment ||
            groups[last_group].channel != channel) {
            auto [found, added] = group_of_key.try_emplace(group_key(key, segment, channel), groups.size());
            if (added) groups.push_back(DataEntryGroup{segment, std::string(channel), 0, 0});
            last_group = found->second;
        }
        readings.emplace_back(accepted, last_group);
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
    std::vector<DataEntryGroup> ordered;
    ordered.reserve(groups.size());
    for (const auto& entry : group_of_key) ordered.push_back(std::move(groups[entry.second]));
    return ordered;
}

}  // namespace morv
