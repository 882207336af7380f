// The channel data entries of an archive grouped by the segment and channel
// that get_channel_data would find them under, with where they lie, the
// positions their names give and how long their curves are shown to be: what
// a file holds, learnt from its central directory once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/data_archive.h"
#include "channels/entry_names.h"
#include "header/tree.h"

namespace morv {

// The entries of one walk of the directory whose names read as channel data
// of some channel (see append_name_readings), with those readings: gathered
// before the header, which names the channels, is known. What it keeps of a
// name is which (segment, channel) each reading gives, each pair numbered
// once, and the position its stem gives: memory grows with the entries and
// the distinct pairs, not with the names' bytes.
class DataEntryCandidates {
public:
    DataEntryCandidates();
    DataEntryCandidates(DataEntryCandidates&&) noexcept;
    DataEntryCandidates& operator=(DataEntryCandidates&&) noexcept;
    ~DataEntryCandidates();

    // A visit of a walk (load_data_file's) that gathers into this.
    DirectoryVisit visit();

private:
    friend class EntryIndex;

    // A reading: its (segment, channel) by number, and its stem's position.
    struct Reading {
        std::uint32_t pair = 0;
        std::uint32_t position = kNoPosition;
    };
    // Marks the Reading of an entry whose name reads several ways: its pair
    // is then kSeveral plus the first of its readings in several_, and its
    // position how many there are.
    static constexpr std::uint32_t kSeveral = std::uint32_t{1} << 31;
    // One of several readings of a name. The last is numbered as it is met;
    // the others only once the header tells which channels exist, for a
    // hostile name can read thousands of ways, each with a channel nearly as
    // long as the name (their pair is kUnnumbered until then). Each channel
    // ends where the name's last does, so all of them are the ends of the
    // first one, kept once in several_channels_.
    struct SeveralReading {
        std::uint32_t pair = 0;
        std::uint32_t position = kNoPosition;
        std::uint64_t channel_end = 0;  // in several_channels_
        std::uint16_t channel_length = 0;
        std::uint8_t segment = 0;
    };
    static constexpr std::uint32_t kUnnumbered = UINT32_MAX;

    void reserve_for(const DirectoryLocation& directory);
    // Whether `raw_name` has a reading; if so, it is kept for the entry that
    // add() is handed next.
    bool consider(std::span<const std::uint8_t> raw_name);
    void add(const EntryLocation& entry);

    struct Pairs;
    struct Shapes;
    std::vector<EntryLocation> entries_;   // in archive order
    std::vector<Reading> readings_;        // one for each entry
    std::vector<SeveralReading> several_;  // of the names that read several ways
    std::string several_channels_;
    std::unique_ptr<Pairs> pairs_;
    std::unique_ptr<Shapes> shapes_;
    std::vector<NameReading> name_readings_;  // of the name being considered
    Reading pending_;
};

// The data entries of one (segment, channel): what get_channel_data(channel,
// segment, ...) reads, in the same order. Views into the index.
struct EntryGroup {
    std::uint8_t segment = 0;
    std::string channel;  // valid UTF-8
    // Whether the header's catalogue lists the channel (only then can its
    // curves be read).
    bool catalogued = false;
    // Its entries as indices into EntryIndex::entries(), ascending: in
    // archive order.
    std::span<const std::uint32_t> members;
    // The position each entry's name gives (name_position, kNoPosition for
    // none), in the same order.
    std::span<const std::uint32_t> name_positions;
    // The largest uncompressed size of its entries that is shown to be true:
    // of the sizes that recorded_size_can_be_true admits, the largest whose
    // entry reads and checks out (tried largest first; the bytes are counted,
    // not kept); 0 where none does. No entry that reads is longer.
    std::uint64_t longest_entry = 0;
};

// Every data entry of an archive.
class EntryIndex {
public:
    // The candidates of a walk of `archive`'s directory, read against the
    // channels of `tree`'s catalogue. A name is in the group of every
    // catalogued channel whose suffix it ends with; a name that ends with no
    // catalogued channel's suffix is in the group of its last reading (so
    // that what a file holds is all told), unless that channel is not valid
    // UTF-8 (no Python str names it). Reads the largest entries of each group
    // to show their sizes; positioned reads only. Costs time linear in the
    // names' bytes and memory in the entries, whatever the names hold.
    EntryIndex(const DataArchive& archive, DataEntryCandidates candidates, const HeaderTree& tree);

    EntryIndex(EntryIndex&&) noexcept = default;
    EntryIndex& operator=(EntryIndex&&) noexcept = default;
    EntryIndex(const EntryIndex&) = delete;
    EntryIndex& operator=(const EntryIndex&) = delete;

    // Every entry whose name reads as channel data, in archive order; the
    // groups' members are indices into it.
    std::span<const EntryLocation> entries() const { return entries_; }

    // Ascending by segment, then by channel bytes.
    std::span<const EntryGroup> groups() const { return groups_; }

    // The group of (segment, channel); nullptr where the archive has no such
    // entry (get_channel_data then reads none).
    const EntryGroup* find(std::uint8_t segment, std::string_view channel) const;

private:
    std::vector<EntryLocation> entries_;
    std::vector<std::uint32_t> members_;
    std::vector<std::uint32_t> name_positions_;
    std::vector<EntryGroup> groups_;
};

}  // namespace morv
