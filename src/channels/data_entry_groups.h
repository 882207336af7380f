// The channel data entries of an archive grouped by the segment and channel
// that get_channel_data would find them under, with their recorded sizes and
// the positions their names give: what a file holds, learnt from its central
// directory without inflating.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/data_archive.h"
#include "errors/result.h"

namespace morv {

struct DataEntryGroup {
    std::uint8_t segment = 0;
    std::string channel;  // valid UTF-8
    std::uint64_t entries = 0;
    std::uint64_t largest_uncompressed_size = 0;  // as recorded in the directory
    // What each entry's name gives (name_position), in archive order.
    std::vector<std::optional<std::uint32_t>> name_positions;
};

// One (segment, channel) that a data entry's name answers for, and the part of
// the name in front of that reading's channel data suffix.
struct DataEntryReading {
    std::uint8_t segment = 0;
    std::string_view channel;
    std::string_view stem;
};

using DataEntryVisitor = std::function<void(const DataEntryReading& reading)>;

// Calls `visit` for every (segment, channel) whose channel_data_suffix the raw
// name ends with, i.e. every get_channel_data(channel, segment, ...) that would
// read this entry. A name answers for each "/channels/" in it that has a
// segment in front and ".dat" at the end, so "a/1/channels/x/0/channels/h.dat"
// is channel "x/0/channels/h" of segment 1 and channel "h" of segment 0.
// Names that no call can match are not data entries and are skipped: a
// segment with a leading zero ("/01/"), a sign or above 255, no "/" before the
// segment digits, a name not ending in ".dat", and a channel part that is not
// valid UTF-8 (a Python str always encodes to valid UTF-8).
void visit_data_entry_readings(std::span<const std::uint8_t> raw_name, const DataEntryVisitor& visit);

// One walk of the central directory. Groups come ascending by segment, then
// by channel bytes. Errors: those of find_entries.
Result<std::vector<DataEntryGroup>> list_data_entry_groups(DataArchive& archive);

}  // namespace morv
