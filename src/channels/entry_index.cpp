#include "channels/entry_index.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "archive/entry_reader.h"
#include "channels/catalogue.h"
#include "channels/name_positions.h"

namespace morv {

bool DataEntryCandidates::consider(std::span<const std::uint8_t> raw_name) {
    const std::size_t first = readings_.size();
    const std::size_t count = append_name_readings(name_text(raw_name), readings_);
    if (count == 0) return false;
    pending_.name_start = names_.size();
    pending_.name_length = static_cast<std::uint16_t>(raw_name.size());
    pending_.first_reading = first;
    pending_.reading_count = static_cast<std::uint16_t>(count);
    names_.append(name_text(raw_name));
    return true;
}

void DataEntryCandidates::add(const EntryLocation& entry) {
    pending_.entry = entry;
    candidates_.push_back(pending_);
}

DirectoryVisit DataEntryCandidates::visit() {
    return DirectoryVisit{[this](std::span<const std::uint8_t> raw_name) { return consider(raw_name); },
                          [this](const EntryLocation& entry) { add(entry); }};
}

namespace {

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
            if (ids_.emplace(entry.name, ids_.size()).second) has_length_[entry.name.size()] = true;
        }
    }

    // The channel's number, if the catalogue names it.
    std::optional<std::uint32_t> find(std::string_view channel) const {
        if (channel.size() >= has_length_.size() || !has_length_[channel.size()]) return std::nullopt;
        const auto found = ids_.find(channel);
        if (found == ids_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::unordered_map<std::string_view, std::uint32_t> ids_;
    std::vector<bool> has_length_ = std::vector<bool>(std::size_t{0xFFFF} + 1, false);
};

// Groups as they are found, before they are put in order.
struct GroupDraft {
    std::uint8_t segment = 0;
    std::string channel;
    bool catalogued = false;
    bool readable = true;  // a channel that is valid UTF-8
    std::size_t entries = 0;
};

// One entry in one group, and which reading of its name put it there.
struct Membership {
    std::uint32_t group;
    std::uint32_t candidate;
    std::uint32_t reading;
};

// The largest of `entries`' recorded sizes that checks out (see
// EntryGroup::longest_entry).
std::uint64_t longest_true_size(const DataArchive& archive, std::span<const EntryLocation> entries,
                                EntryReader& reader) {
    const Result<std::uint64_t> file_length = archive.file.length();
    if (!file_length) return 0;  // reading fails too, and reports why
    std::vector<std::size_t> plausible;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (recorded_size_can_be_true(entries[k], *file_length)) plausible.push_back(k);
    }
    // Largest first; the first that reads is the answer, so an intact file
    // reads one entry here.
    const auto larger = [&](std::size_t a, std::size_t b) {
        return entries[a].uncompressed_size > entries[b].uncompressed_size;
    };
    const auto largest = std::min_element(plausible.begin(), plausible.end(), larger);
    if (largest == plausible.end()) return 0;
    if (reader.verify(entries[*largest])) return entries[*largest].uncompressed_size;
    plausible.erase(largest);
    std::stable_sort(plausible.begin(), plausible.end(), larger);
    for (const std::size_t k : plausible) {
        if (reader.verify(entries[k])) return entries[k].uncompressed_size;
    }
    return 0;
}

}  // namespace

EntryIndex::EntryIndex(const DataArchive& archive, DataEntryCandidates candidates, const HeaderTree& tree) {
    const Catalogue catalogue(tree);
    std::vector<GroupDraft> drafts;
    std::unordered_map<std::uint64_t, std::uint32_t> catalogued_group;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> other_group;
    std::string key;

    const auto new_group = [&](std::uint8_t segment, std::string_view channel, bool catalogued) {
        drafts.push_back(
            GroupDraft{segment, std::string(channel), catalogued, catalogued || utf8_error_detail(channel).empty(), 0});
        return static_cast<std::uint32_t>(drafts.size() - 1);
    };
    const auto group_of_channel = [&](std::uint8_t segment, std::uint32_t id, std::string_view channel) {
        const std::uint64_t lookup = std::uint64_t{id} << 8 | segment;
        const auto found = catalogued_group.find(lookup);
        if (found != catalogued_group.end()) return found->second;
        return catalogued_group.emplace(lookup, new_group(segment, channel, true)).first->second;
    };
    const auto group_of_other = [&](std::uint8_t segment, std::string_view channel) {
        key.assign(1, static_cast<char>(segment));
        key.append(channel);
        const auto found = other_group.find(std::string_view(key));
        if (found != other_group.end()) return found->second;
        return other_group.emplace(key, new_group(segment, channel, false)).first->second;
    };

    std::vector<Membership> memberships;
    memberships.reserve(candidates.candidates_.size());
    for (std::size_t k = 0; k < candidates.candidates_.size(); ++k) {
        const DataEntryCandidates::Candidate& candidate = candidates.candidates_[k];
        const std::string_view name(candidates.names_.data() + candidate.name_start, candidate.name_length);
        const auto join = [&](std::uint32_t group, std::size_t reading) {
            if (!drafts[group].readable) return;
            ++drafts[group].entries;
            memberships.push_back(
                Membership{group, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(reading)});
        };
        bool catalogued = false;
        for (std::size_t r = candidate.first_reading; r < candidate.first_reading + candidate.reading_count; ++r) {
            const NameReading& reading = candidates.readings_[r];
            const std::string_view channel = reading.channel(name);
            if (const std::optional<std::uint32_t> id = catalogue.find(channel)) {
                join(group_of_channel(reading.segment, *id, channel), r);
                catalogued = true;
            }
        }
        if (!catalogued) {
            const std::size_t last = candidate.first_reading + candidate.reading_count - 1;
            const NameReading& reading = candidates.readings_[last];
            join(group_of_other(reading.segment, reading.channel(name)), last);
        }
    }

    // The groups in their order, then every entry's place among them: the
    // entries of a group lie together, in archive order.
    std::vector<std::uint32_t> order(drafts.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return drafts[a].segment != drafts[b].segment ? drafts[a].segment < drafts[b].segment
                                                      : drafts[a].channel < drafts[b].channel;
    });
    std::vector<std::size_t> start(drafts.size());
    std::size_t placed = 0;
    for (const std::uint32_t group : order) {
        start[group] = placed;
        placed += drafts[group].entries;
    }
    entries_.resize(placed);
    name_positions_.resize(placed);
    std::vector<std::size_t> next = start;
    for (const Membership& membership : memberships) {
        const DataEntryCandidates::Candidate& candidate = candidates.candidates_[membership.candidate];
        const std::string_view name(candidates.names_.data() + candidate.name_start, candidate.name_length);
        const std::size_t at = next[membership.group]++;
        entries_[at] = candidate.entry;
        name_positions_[at] = name_position(candidates.readings_[membership.reading].stem(name));
    }

    EntryReader reader(archive);
    const std::span<const EntryLocation> all_entries(entries_);
    const std::span<const std::optional<std::uint32_t>> all_positions(name_positions_);
    for (const std::uint32_t group : order) {
        GroupDraft& draft = drafts[group];
        if (!draft.readable) continue;
        EntryGroup made;
        made.segment = draft.segment;
        made.channel = std::move(draft.channel);
        made.catalogued = draft.catalogued;
        made.entries = all_entries.subspan(start[group], draft.entries);
        made.name_positions = all_positions.subspan(start[group], draft.entries);
        made.longest_entry = longest_true_size(archive, made.entries, reader);
        groups_.push_back(std::move(made));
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
