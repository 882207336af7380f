#include "channels/entry_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "archive/entry_reader.h"
#include "archive/records.h"
#include "channels/catalogue.h"
#include "header/numbers.h"

namespace morv {

// ---- gathering, during the walk ----------------------------------------------

// The (segment, channel) pairs the readings give, each numbered once, in the
// order first met.
struct DataEntryCandidates::Pairs {
    struct Pair {
        std::uint8_t segment = 0;
        std::string_view channel;  // into texts
        bool operator==(const Pair&) const = default;
    };
    struct PairHash {
        std::size_t operator()(const Pair& pair) const noexcept {
            return std::hash<std::string_view>{}(pair.channel) ^ (std::size_t{pair.segment} * 0x9E3779B97F4A7C15u);
        }
    };

    std::uint32_t number(std::uint8_t segment, std::string_view channel) {
        const Pair wanted{segment, channel};
        // The usual archive's names cycle through a few pairs, so a pair is
        // looked for first where the last one that looked the same went.
        const std::size_t slot = (segment * 31u + channel.size() * 7u +
                                  (channel.empty() ? 0u
                                                   : static_cast<unsigned char>(channel.front()) * 3u +
                                                         static_cast<unsigned char>(channel.back()))) %
                                 kRecent;
        if (recent[slot] < pairs.size() && pairs[recent[slot]] == wanted) return recent[slot];
        auto found = numbers.find(wanted);
        if (found == numbers.end()) {
            if (pairs.size() == kSeveral) throw std::length_error("more (segment, channel) pairs than can be numbered");
            const Pair kept{segment, texts.emplace_back(channel)};
            pairs.push_back(kept);
            found = numbers.emplace(kept, static_cast<std::uint32_t>(pairs.size() - 1)).first;
        }
        recent[slot] = found->second;
        return found->second;
    }

    static constexpr std::size_t kRecent = 16;
    std::deque<std::string> texts;  // a deque: views into it stay valid as it grows
    std::vector<Pair> pairs;
    std::unordered_map<Pair, std::uint32_t, PairHash> numbers;
    std::array<std::uint32_t, kRecent> recent = [] {
        std::array<std::uint32_t, kRecent> none{};
        none.fill(UINT32_MAX);
        return none;
    }();
};

// The names of one archive mostly differ from one another in the digits of
// their position alone: "index/8/segments/0/channels/h.dat" reads as
// "index/7/segments/0/channels/h.dat" does, but for the position. A name
// read in full that has one reading and a position is kept as a shape: the
// text before those digits and the text after them. A later name made of the
// same two texts around one to nine other digits reads the same way, so it is
// read from the shape. No "/channels/" holds a digit, so the digits add or
// take away none, and every segment in front of one lies after a "/" within
// the text around them, but for a "/channels/" right after the digits, which
// a shape therefore never has.
struct DataEntryCandidates::Shapes {
    struct Shape {
        std::string before;
        std::string after;
        std::uint32_t pair = 0;
    };

    // The reading of a name made from a shape, if one makes it. The shape
    // after the one last matched is tried first: names cycle through the
    // channels and segments of each position in the same order.
    std::optional<Reading> read(std::string_view name) {
        if (!name.ends_with(".dat")) return std::nullopt;  // every shape's name ends so
        const std::size_t count = shapes.size();
        std::size_t at = next;
        for (std::size_t tried = 0; tried < count; ++tried, at = at + 1 == count ? 0 : at + 1) {
            const Shape& shape = shapes[at];
            const std::size_t around = shape.before.size() + shape.after.size();
            // One to nine digits between (a shorter name wraps around to a large difference).
            const std::size_t digits = name.size() - around;
            if (digits - 1 >= kLongestDigits) continue;
            if (std::memcmp(name.data() + (name.size() - shape.after.size()), shape.after.data(), shape.after.size()) !=
                    0 ||
                std::memcmp(name.data(), shape.before.data(), shape.before.size()) != 0) {
                continue;
            }
            std::uint32_t position = 0;
            const char* digit = name.data() + shape.before.size();
            std::size_t read = 0;
            for (; read < digits && is_ascii_digit(digit[read]); ++read) {
                position = position * 10 + static_cast<std::uint32_t>(digit[read] - '0');
            }
            if (read < digits) continue;
            next = at + 1 == count ? 0 : at + 1;
            return Reading{shape.pair, position};
        }
        return std::nullopt;
    }

    // Keeps the shape of `name`, read in full as `reading` alone.
    void learn(std::string_view name, const NameReading& reading, std::uint32_t pair) {
        const std::optional<PositionDigits> digits = position_digits(reading.stem(name));
        if (!digits) return;
        const std::string_view after = name.substr(digits->last);
        if (after.starts_with("/channels/")) return;
        Shape shape{std::string(name.substr(0, digits->first)), std::string(after), pair};
        if (shapes.size() < kMost) {
            shapes.push_back(std::move(shape));
            next = 0;  // the newest is the last: the first comes after it
        } else {
            shapes[replaced] = std::move(shape);
            next = (replaced + 1) % kMost;
            replaced = next;
        }
    }

    static constexpr std::size_t kMost = 16;
    static constexpr std::size_t kLongestDigits = 9;
    std::vector<Shape> shapes;
    std::size_t next = 0;
    std::size_t replaced = 0;
};

DataEntryCandidates::DataEntryCandidates() : pairs_(std::make_unique<Pairs>()), shapes_(std::make_unique<Shapes>()) {}
DataEntryCandidates::DataEntryCandidates(DataEntryCandidates&&) noexcept = default;
DataEntryCandidates& DataEntryCandidates::operator=(DataEntryCandidates&&) noexcept = default;
DataEntryCandidates::~DataEntryCandidates() = default;

DirectoryVisit DataEntryCandidates::visit() {
    return DirectoryVisit{[this](const DirectoryLocation& directory) { reserve_for(directory); },
                          [this](std::span<const std::uint8_t> raw_name) { return consider(raw_name); },
                          [this](const EntryLocation& entry) { add(entry); }};
}

void DataEntryCandidates::reserve_for(const DirectoryLocation& directory) {
    // At most as many candidates as records with the shortest such name fit.
    // What is set aside but never used is never touched; beyond a bound, the
    // lists grow as they fill.
    constexpr std::uint64_t kShortestRecord = zip::kDirectoryRecordLength + 16;  // "/0/channels/.dat"
    constexpr std::uint64_t kLargestReservation = std::uint64_t{64} << 20;
    const std::uint64_t bytes = std::min(directory.end - directory.start, kLargestReservation);
    const auto records = static_cast<std::size_t>(bytes / kShortestRecord);
    entries_.reserve(records);
    readings_.reserve(records);
}

bool DataEntryCandidates::consider(std::span<const std::uint8_t> raw_name) {
    const std::string_view name = name_text(raw_name);
    // Entries are numbered by 32 bits in the groups.
    const auto check_count = [&] {
        if (entries_.size() == UINT32_MAX) throw std::length_error("more data entries than the index can number");
    };
    if (const std::optional<Reading> shaped = shapes_->read(name)) {
        check_count();
        pending_ = *shaped;
        return true;
    }
    name_readings_.clear();
    if (append_name_readings(name, name_readings_) == 0) return false;
    check_count();
    const auto reading_of = [&](const NameReading& reading) {
        return Reading{pairs_->number(reading.segment, reading.channel(name)), name_position(reading.stem(name))};
    };
    if (name_readings_.size() == 1) {
        pending_ = reading_of(name_readings_.front());
        shapes_->learn(name, name_readings_.front(), pending_.pair);
        return true;
    }
    if (several_.size() >= kSeveral) throw std::length_error("more readings than the index can number");
    pending_ = Reading{kSeveral | static_cast<std::uint32_t>(several_.size()),
                       static_cast<std::uint32_t>(name_readings_.size())};
    several_channels_ += name_readings_.front().channel(name);
    for (const NameReading& reading : name_readings_) {
        const std::string_view channel = reading.channel(name);
        several_.push_back(SeveralReading{kUnnumbered, name_position(reading.stem(name)), several_channels_.size(),
                                          static_cast<std::uint16_t>(channel.size()), reading.segment});
    }
    several_.back().pair = pairs_->number(name_readings_.back().segment, name_readings_.back().channel(name));
    return true;
}

void DataEntryCandidates::add(const EntryLocation& entry) {
    entries_.push_back(entry);
    readings_.push_back(pending_);
}

// ---- the index, once the header is known -------------------------------------

namespace {

constexpr std::uint32_t kNoGroup = UINT32_MAX;
constexpr std::uint32_t kUnmade = UINT32_MAX - 1;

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
            if (names_.emplace(entry.name).second) has_length_[entry.name.size()] = true;
        }
    }

    bool lists(std::string_view channel) const {
        return channel.size() < has_length_.size() && has_length_[channel.size()] && names_.contains(channel);
    }

private:
    std::unordered_set<std::string_view> names_;
    std::vector<bool> has_length_ = std::vector<bool>(std::size_t{0xFFFF} + 1, false);
};

// Groups as they are found, before they are put in order.
struct GroupDraft {
    std::uint8_t segment = 0;
    std::string channel;
    bool catalogued = false;
    std::size_t entries = 0;
};

// The largest of the recorded sizes of `members` that checks out (see
// EntryGroup::longest_entry).
std::uint64_t longest_true_size(std::span<const EntryLocation> entries, std::span<const std::uint32_t> members,
                                std::uint64_t file_length, const ByteSource& source, EntryReader& reader) {
    const auto can_be_true = [&](std::uint32_t k) { return recorded_size_can_be_true(entries[k], file_length); };
    const auto larger = [&](std::uint32_t a, std::uint32_t b) {
        return entries[a].uncompressed_size > entries[b].uncompressed_size;
    };
    // Largest first; the first that reads is the answer, so an intact file
    // reads one entry here.
    std::optional<std::uint32_t> largest;
    for (const std::uint32_t k : members) {
        if (can_be_true(k) && (!largest || larger(k, *largest))) largest = k;
    }
    if (!largest) return 0;
    // Where the source lacks an entry's bytes, no verdict on it is had: the
    // search ends, and the caller fetches what the source noted as missing.
    const auto unknown = [&](std::uint32_t k) { return source.lacks(needed_extent(source, entries[k])); };
    if (reader.verify(entries[*largest])) return entries[*largest].uncompressed_size;
    if (unknown(*largest)) return 0;
    std::vector<std::uint32_t> others;
    for (const std::uint32_t k : members) {
        if (k != *largest && can_be_true(k)) others.push_back(k);
    }
    std::stable_sort(others.begin(), others.end(), larger);
    // Once one entry has failed, others may too: a source that fetches is
    // told of the next ones at once, so that it fetches them together
    // rather than one more each time it is asked.
    constexpr std::size_t kExpectedAhead = 64;
    for (std::size_t at = 0; at < others.size(); ++at) {
        if (at % kExpectedAhead == 0) {
            for (std::size_t next = at; next < std::min(others.size(), at + kExpectedAhead); ++next) {
                source.expect(planned_extent(entries[others[next]]));
            }
        }
        if (reader.verify(entries[others[at]])) return entries[others[at]].uncompressed_size;
        if (unknown(others[at])) return 0;
    }
    return 0;
}

}  // namespace

EntryIndex::EntryIndex(const DataArchive& archive, DataEntryCandidates candidates, const HeaderTree& tree)
    : entries_(std::move(candidates.entries_)) {
    using Reading = DataEntryCandidates::Reading;
    const Catalogue catalogue(tree);
    // The readings of names that read several ways count only where they
    // name a catalogued channel, or where they are a name's last.
    for (DataEntryCandidates::SeveralReading& reading : candidates.several_) {
        if (reading.pair != DataEntryCandidates::kUnnumbered) continue;
        const std::string_view channel =
            std::string_view(candidates.several_channels_)
                .substr(reading.channel_end - reading.channel_length, reading.channel_length);
        if (catalogue.lists(channel)) reading.pair = candidates.pairs_->number(reading.segment, channel);
    }
    const auto& pairs = candidates.pairs_->pairs;
    std::vector<bool> catalogued(pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) catalogued[p] = catalogue.lists(pairs[p].channel);

    // Every pair has at most one group, made when an entry first joins it: a
    // catalogued pair's are the entries with its reading, another pair's
    // those whose last reading it is and that have no catalogued one.
    std::vector<GroupDraft> drafts;
    std::vector<std::uint32_t> group_of_pair(pairs.size(), kUnmade);
    const auto group = [&](std::uint32_t pair) {
        std::uint32_t& made = group_of_pair[pair];
        if (made == kUnmade) {
            const bool listed = catalogued[pair];
            // No Python str names a channel that is not valid UTF-8.
            if (!listed && !utf8_error_detail(pairs[pair].channel).empty()) return made = kNoGroup;
            drafts.push_back(GroupDraft{pairs[pair].segment, std::string(pairs[pair].channel), listed, 0});
            made = static_cast<std::uint32_t>(drafts.size() - 1);
        }
        return made;
    };
    // Hands each group entry k joins, with the position its reading gives.
    const auto for_each_group = [&](std::size_t k, auto&& join) {
        const Reading& reading = candidates.readings_[k];
        if ((reading.pair & DataEntryCandidates::kSeveral) == 0) {
            if (const std::uint32_t g = group(reading.pair); g != kNoGroup) join(g, reading.position);
            return;
        }
        const auto several = std::span<const DataEntryCandidates::SeveralReading>(candidates.several_)
                                 .subspan(reading.pair & ~DataEntryCandidates::kSeveral, reading.position);
        bool any = false;
        for (const DataEntryCandidates::SeveralReading& each : several) {
            if (each.pair == DataEntryCandidates::kUnnumbered || !catalogued[each.pair]) continue;
            join(group(each.pair), each.position);
            any = true;
        }
        if (!any) {
            if (const std::uint32_t g = group(several.back().pair); g != kNoGroup) join(g, several.back().position);
        }
    };

    for (std::size_t k = 0; k < entries_.size(); ++k) {
        for_each_group(k, [&](std::uint32_t g, std::uint32_t) { ++drafts[g].entries; });
    }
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
    for (const std::uint32_t g : order) {
        next[g] = placed;
        placed += drafts[g].entries;
    }
    members_.resize(placed);
    name_positions_.resize(placed);
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        for_each_group(k, [&](std::uint32_t g, std::uint32_t position) {
            const std::size_t at = next[g]++;
            members_[at] = static_cast<std::uint32_t>(k);
            name_positions_[at] = position;
        });
    }
    candidates = DataEntryCandidates();

    // Reading entries reports a file whose length cannot be had.
    const Result<std::uint64_t> file_length = archive.source->length();
    EntryReader reader(archive);
    std::size_t start = 0;
    for (const std::uint32_t g : order) {
        GroupDraft& draft = drafts[g];
        EntryGroup made;
        made.segment = draft.segment;
        made.channel = std::move(draft.channel);
        made.catalogued = draft.catalogued;
        made.members = std::span<const std::uint32_t>(members_).subspan(start, draft.entries);
        made.name_positions = std::span<const std::uint32_t>(name_positions_).subspan(start, draft.entries);
        made.longest_entry =
            file_length ? longest_true_size(entries_, made.members, *file_length, *archive.source, reader) : 0;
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
