// Reading an entry whole: local header, data and the CRC part of a data
// descriptor in one positioned read, inflated in one call. The fast way, used
// by EntryReader; it never reports a failure of its own.
#pragma once

#include <cstdint>
#include <span>

#include "archive/data_archive.h"
#include "archive/scratch_buffer.h"
#include "archive/whole_inflate.h"

namespace morv {

// Larger entries are read in chunks, never holding their input whole.
inline constexpr std::uint64_t kLargestWholeEntry = std::uint64_t{1} << 30;

// One decompressor state and one input buffer, grown to the largest entry
// read. Every check that read_entry_in_chunks makes is made here too, but any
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
    // (its recorded size) whose CRC-32 is the recorded one, or 0.
    bool read(const EntryLocation& entry, std::span<std::uint8_t> output);

private:
    // The bytes one read takes, from the local header on; 0 when the entry
    // cannot be read whole.
    std::uint64_t read_length(const EntryLocation& entry) const;

    const File& file_;
    std::uint64_t file_length_ = 0;
    ScratchBuffer input_;
    WholeInflater inflater_;
};

}  // namespace morv
