// Reading an entry whole: local header, data and the CRC part of a data
// descriptor in one positioned read, inflated in one call. The fast way, used
// by EntryReader; it never reports a failure of its own.
#pragma once

#include <cstdint>
#include <span>

#include "archive/data_archive.h"
#include "archive/read_window.h"
#include "archive/whole_inflate.h"

namespace morv {

// Larger entries are read in chunks, never holding their input whole.
inline constexpr std::uint64_t kLargestWholeEntry = std::uint64_t{1} << 30;

// One read takes the entries that follow one another in the file up to this
// many bytes.
inline constexpr std::uint64_t kReadWindowSize = 256 * 1024;

// One decompressor state and one read window (entries that follow one another
// in the file come with one read). Every check that read_entry_in_chunks makes is made here too, but any
// doubt or failure only gives false: the caller then reads the entry in
// chunks, which reports the failure (or reads an entry that this way could
// not take). Needs no working buffer; positioned reads only.
class WholeEntryReader {
public:
    explicit WholeEntryReader(const DataArchive& archive);

    // Whether `entry` is small enough to be read whole and its bytes, as
    // recorded, lie within the file.
    bool can_read(const EntryLocation& entry) const { return read_length(entry) != 0; }

    // True when `entry` was read and inflated to exactly `output.size()` bytes
    // (its recorded size) whose CRC-32 is the recorded one, or 0. `following`
    // are the entries the caller reads next, in order: those that come right
    // after this one in the file are read with it.
    bool read(const EntryLocation& entry, std::span<std::uint8_t> output,
              std::span<const EntryLocation> following = {});

private:
    // The bytes one read takes, from the local header on; 0 when the entry
    // cannot be read whole.
    std::uint64_t read_length(const EntryLocation& entry) const;
    // Where one read from `entry` on should end to take the entries of
    // `following` that lie right after it, while they make up at least half
    // of the bytes read and the read stays within kReadWindowSize.
    std::uint64_t run_end(const EntryLocation& entry, std::span<const EntryLocation> following) const;

    std::uint64_t file_length_ = 0;
    ReadWindow window_;
    WholeInflater inflater_;
};

}  // namespace morv
