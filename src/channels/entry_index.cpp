#include "channels/entry_index.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "archive/entry_reader.h"
#include "archive/records.h"
#include "channels/catalogue.h"

namespace morv {

DirectoryVisit DataEntryCandidates::visit() {
    return DirectoryVisit{[this](const DirectoryLocation& directory) { reserve_for(directory); },
                          [this](std::span<const std::uint8_t> raw_name) { return consider(raw_name); },
                          [this](const EntryLocation& entry) { add(entry); }};
}

void DataEntryCandidates::reserve_for(const DirectoryLocation& directory) {
    // At most as many candidates as records with the shortest such name fit,
    // and their tails hold fewer bytes than the directory. What is set aside
    // but never used is never touched; beyond a bound, the lists grow as
    // they fill.
    constexpr std::uint64_t kShortestRecord = zip::kDirectoryRecordLength + 16;  // "/0/channels/.dat"
    constexpr std::uint64_t kLargestReservation = std::uint64_t{64} << 20;
    const std::uint64_t bytes = std::min(directory.end - directory.start, kLargestReservation);
    const auto records = static_cast<std::size_t>(bytes / kShortestRecord);
    entries_.reserve(records);
    counts_.reserve(records);
    readings_.reserve(records);
    tails_.reserve(static_cast<std::size_t>(bytes / 4));
}

bool DataEntryCandidates::consider(std::span<const std::uint8_t> raw_name) {
    const std::string_view name = name_text(raw_name);
    name_readings_.clear();
    if (append_name_readings(name, name_readings_) == 0) return false;
    // Entries are numbered by 32 bits in the groups.
    if (entries_.size() == UINT32_MAX) throw std::length_error("more data entries than the index can number");
    const std::string_view tail = name_readings_.front().channel(name);
    const std::size_t tail_start = name.size() - 4 - tail.size();
    for (const NameReading& reading : name_readings_) {
        const std::size_t channel_start = name.size() - 4 - reading.channel(name).size();
        readings_.push_back(Reading{static_cast<std::uint16_t>(channel_start - tail_start), reading.segment,
                                    name_position(reading.stem(name))});
    }
    tails_.append(tail);
    pending_ = Counts{static_cast<std::uint16_t>(tail.size()), static_cast<std::uint16_t>(name_readings_.size())};
    return true;
}

void DataEntryCandidates::add(const EntryLocation& entry) {
    entries_.push_back(entry);
    counts_.push_back(pending_);
}

namespace {

constexpr std::uint32_t kNoGroup = UINT32_MAX;

// The catalogue's channel names, each once, and which lengths they come in:
// a reading can only name a catalogued channel if its length is one of them.
class Catalogue {
public:
    explicit Catalogue(const HeaderTree& tree) {
        // A catalogue that cannot be read names no channel: none can be read.
        const Result<std::vector<ChannelEntry>> listed = list_channel_entries(tree);
        if (!listed) return;
        for (const ChannelEntry& entry : *listed) {
            if (entry.name.size() >= has_length_.size()) continue;  // longer than any entry name
            if (!ids_.emplace(entry.name, static_cast<std::uint32_t>(names_.size())).second) continue;
            names_.push_back(entry.name);
            has_length_[entry.name.size()] = true;
        }
    }

    // The channel's number, if the catalogue names it.
    std::optional<std::uint32_t> find(std::string_view channel) const {
        if (channel.size() >= has_length_.size() || !has_length_[channel.size()]) return std::nullopt;
        // A file has a handful of channels: comparing beats hashing.
        if (names_.size() <= kCompared) {
            for (std::uint32_t id = 0; id < names_.size(); ++id) {
                if (names_[id] == channel) return id;
            }
            return std::nullopt;
        }
        const auto found = ids_.find(channel);
        if (found == ids_.end()) return std::nullopt;
        return found->second;
    }

    std::size_t size() const { return names_.size(); }

private:
    static constexpr std::size_t kCompared = 16;
    std::vector<std::string_view> names_;  // by number
    std::unordered_map<std::string_view, std::uint32_t> ids_;
    std::vector<bool> has_length_ = std::vector<bool>(std::size_t{0xFFFF} + 1, false);
};

// Groups as they are found, before they are put in order.
struct GroupDraft {
    std::uint8_t segment = 0;
    std::string channel;
    bool catalogued = false;
    std::size_t entries = 0;
};

// Finds or makes the group of each reading.
class GroupFinder {
public:
    GroupFinder(std::vector<GroupDraft>& drafts, std::size_t channels)
        : drafts_(drafts), table_(channels <= kTabledChannels ? channels * 256 : 0, kNoGroup) {}

    // The group of a catalogued channel, by its number.
    std::uint32_t catalogued(std::uint8_t segment, std::uint32_t id, std::string_view channel) {
        const std::uint64_t lookup = std::uint64_t{id} << 8 | segment;
        if (!table_.empty()) {
            std::uint32_t& group = table_[lookup];
            if (group == kNoGroup) group = make(segment, channel, true);
            return group;
        }
        const auto found = by_number_.find(lookup);
        if (found != by_number_.end()) return found->second;
        return by_number_.emplace(lookup, make(segment, channel, true)).first->second;
    }

    // The group of a channel the catalogue does not list; kNoGroup where its
    // name is not valid UTF-8.
    std::uint32_t other(std::uint8_t segment, std::string_view channel) {
        key_.assign(1, static_cast<char>(segment));
        key_.append(channel);
        const auto found = by_name_.find(std::string_view(key_));
        if (found != by_name_.end()) return found->second;
        const std::uint32_t group = utf8_error_detail(channel).empty() ? make(segment, channel, false) : kNoGroup;
        return by_name_.emplace(key_, group).first->second;
    }

private:
    // The groups of a few channels are found in a table of every (channel,
    // segment), those of many by hashing.
    static constexpr std::size_t kTabledChannels = 64;

    std::uint32_t make(std::uint8_t segment, std::string_view channel, bool catalogued) {
        drafts_.push_back(GroupDraft{segment, std::string(channel), catalogued, 0});
        return static_cast<std::uint32_t>(drafts_.size() - 1);
    }

    std::vector<GroupDraft>& drafts_;
    std::vector<std::uint32_t> table_;
    std::unordered_map<std::uint64_t, std::uint32_t> by_number_;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> by_name_;
    std::string key_;
};

// The largest of the recorded sizes of `members` that checks out (see
// EntryGroup::longest_entry).
std::uint64_t longest_true_size(std::span<const EntryLocation> entries, std::span<const std::uint32_t> members,
                                std::uint64_t file_length, EntryReader& reader) {
    std::vector<std::uint32_t> possible;
    for (const std::uint32_t k : members) {
        if (recorded_size_can_be_true(entries[k], file_length)) possible.push_back(k);
    }
    // Largest first; the first that reads is the answer, so an intact file
    // reads one entry here.
    const auto larger = [&](std::uint32_t a, std::uint32_t b) {
        return entries[a].uncompressed_size > entries[b].uncompressed_size;
    };
    const auto largest = std::min_element(possible.begin(), possible.end(), larger);
    if (largest == possible.end()) return 0;
    if (reader.verify(entries[*largest])) return entries[*largest].uncompressed_size;
    possible.erase(largest);
    std::stable_sort(possible.begin(), possible.end(), larger);
    for (const std::uint32_t k : possible) {
        if (reader.verify(entries[k])) return entries[k].uncompressed_size;
    }
    return 0;
}

}  // namespace

EntryIndex::EntryIndex(const DataArchive& archive, DataEntryCandidates candidates, const HeaderTree& tree)
    : entries_(std::move(candidates.entries_)) {
    const Catalogue catalogue(tree);
    std::vector<GroupDraft> drafts;
    GroupFinder finder(drafts, catalogue.size());

    // The group of every reading (kNoGroup for none), counted by group.
    std::vector<std::uint32_t> group_of_reading(candidates.readings_.size(), kNoGroup);
    std::size_t tail_start = 0;
    std::size_t first_reading = 0;
    for (const DataEntryCandidates::Counts& counts : candidates.counts_) {
        const std::string_view tail(candidates.tails_.data() + tail_start, counts.tail_length);
        bool catalogued = false;
        for (std::size_t r = first_reading; r < first_reading + counts.readings; ++r) {
            const DataEntryCandidates::Reading& reading = candidates.readings_[r];
            const std::string_view channel = tail.substr(reading.channel_start);
            if (const std::optional<std::uint32_t> id = catalogue.find(channel)) {
                group_of_reading[r] = finder.catalogued(reading.segment, *id, channel);
                catalogued = true;
            }
        }
        if (!catalogued) {
            const std::size_t last = first_reading + counts.readings - 1;
            const DataEntryCandidates::Reading& reading = candidates.readings_[last];
            group_of_reading[last] = finder.other(reading.segment, tail.substr(reading.channel_start));
        }
        for (std::size_t r = first_reading; r < first_reading + counts.readings; ++r) {
            if (group_of_reading[r] != kNoGroup) ++drafts[group_of_reading[r]].entries;
        }
        tail_start += counts.tail_length;
        first_reading += counts.readings;
    }
    candidates.tails_ = {};

    // The groups in their order, then every entry's place among them: the
    // members of a group lie together, in archive order.
    std::vector<std::uint32_t> order(drafts.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return drafts[a].segment != drafts[b].segment ? drafts[a].segment < drafts[b].segment
                                                      : drafts[a].channel < drafts[b].channel;
    });
    std::vector<std::size_t> next(drafts.size());
    std::size_t placed = 0;
    for (const std::uint32_t group : order) {
        next[group] = placed;
        placed += drafts[group].entries;
    }
    members_.resize(placed);
    name_positions_.resize(placed);
    first_reading = 0;
    for (std::size_t k = 0; k < candidates.counts_.size(); ++k) {
        const std::size_t readings = candidates.counts_[k].readings;
        for (std::size_t r = first_reading; r < first_reading + readings; ++r) {
            const std::uint32_t group = group_of_reading[r];
            if (group == kNoGroup) continue;
            const std::size_t at = next[group]++;
            members_[at] = static_cast<std::uint32_t>(k);
            name_positions_[at] = candidates.readings_[r].position;
        }
        first_reading += readings;
    }

    // Reading entries reports a file whose length cannot be had.
    const Result<std::uint64_t> file_length = archive.file.length();
    EntryReader reader(archive);
    std::size_t start = 0;
    for (const std::uint32_t group : order) {
        GroupDraft& draft = drafts[group];
        EntryGroup made;
        made.segment = draft.segment;
        made.channel = std::move(draft.channel);
        made.catalogued = draft.catalogued;
        made.members = std::span<const std::uint32_t>(members_).subspan(start, draft.entries);
        made.name_positions =
            std::span<const std::optional<std::uint32_t>>(name_positions_).subspan(start, draft.entries);
        made.longest_entry = file_length ? longest_true_size(entries_, made.members, *file_length, reader) : 0;
        groups_.push_back(std::move(made));
        start += draft.entries;
    }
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

}  // namespace morv
