// The channel data entries of an archive grouped by the segment and channel
// that get_channel_data would find them under, with where they lie and the
// positions their names give: what a file holds, learnt from its central
// directory once, without inflating anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/data_archive.h"
#include "errors/result.h"

namespace morv {

// One (segment, channel) that a data entry's name answers for, and the part of
// the name in front of that reading's channel data suffix.
struct DataEntryReading {
    std::uint8_t segment = 0;
    std::string_view channel;
    std::string_view stem;
};

// Every (segment, channel) whose channel_data_suffix the raw name ends with,
// into `readings` (cleared first): every get_channel_data(channel, segment,
// ...) that would read this entry, but for channels that are not valid UTF-8
// (no Python str can name one; the caller checks). A name answers for each
// "/channels/" in it that has a segment in front and ".dat" at the end, so
// "a/1/channels/x/0/channels/h.dat" is channel "x/0/channels/h" of segment 1
// and channel "h" of segment 0. Names that no call can match give none: a
// segment with a leading zero ("/01/"), a sign or above 255, no "/" before
// the segment digits, a name not ending in ".dat".
void data_entry_readings(std::span<const std::uint8_t> raw_name, std::vector<DataEntryReading>& readings);

// The data entries of one (segment, channel): what get_channel_data(channel,
// segment, ...) reads, in the same order.
struct EntryGroup {
    std::uint8_t segment = 0;
    std::string channel;                 // valid UTF-8
    std::vector<EntryLocation> entries;  // in archive order
    // The position each entry's name gives (name_position), in the same order.
    std::vector<std::optional<std::uint32_t>> name_positions;
    std::uint64_t largest_uncompressed_size = 0;  // as recorded in the directory
};

// Every data entry of an archive, from one walk of its central directory.
class EntryIndex {
public:
    explicit EntryIndex(std::vector<EntryGroup> groups);

    // Ascending by segment, then by channel bytes.
    std::span<const EntryGroup> groups() const { return groups_; }

    // The group of (segment, channel); nullptr where the archive has no such
    // entry (get_channel_data then reads none).
    const EntryGroup* find(std::uint8_t segment, std::string_view channel) const;

private:
    std::vector<EntryGroup> groups_;
};

// Walks the central directory once. Entries whose names pass `also` (if
// given) are handed to `also_sink` in directory order on the same walk, so
// that a caller who needs other entries too (the header's) walks only once.
// Needs exclusive use of `archive`. Errors: those of find_entries.
Result<EntryIndex> index_data_entries(DataArchive& archive, const NameTest& also = {}, const EntrySink& also_sink = {});

}  // namespace morv
