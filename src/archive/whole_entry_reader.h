// Reading an entry whole: local header, data and the CRC part of a data
// descriptor in one positioned read, inflated in one call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "archive/data_archive.h"
#include "archive/whole_inflate.h"

namespace morv {

// Deflate cannot expand its input by more than 1032 : 1, so an entry recorded
// larger than that can only fail.
bool can_inflate_to_recorded_size(const EntryLocation& entry);

// Larger entries are read in chunks, never holding their input whole.
inline constexpr std::uint64_t kLargestWholeEntry = std::uint64_t{1} << 30;

// Reads the entries of one call with one decompressor state and one input
// buffer, sized once for the largest of them. Every check that
// read_entry_in_chunks makes is made here too, but any doubt or failure only
// gives false: the caller then asks read_entry_in_chunks, which reports the
// failure exactly as it always does (or reads an entry that this way could not
// take). Needs no working buffer.
class WholeEntryReader {
public:
    WholeEntryReader(const DataArchive& archive, std::span<const EntryLocation> entries);

    // False when no decompressor or input buffer could be had.
    bool usable() const { return inflater_.usable() && input_ != nullptr; }

    // True when `entry` was read and inflated to exactly `output.size()` bytes
    // (its recorded size) whose CRC-32 is the recorded one, or 0.
    bool read(const EntryLocation& entry, std::span<std::uint8_t> output);

private:
    std::uint64_t read_length(const EntryLocation& entry) const;

    const File& file_;
    std::uint64_t file_length_ = 0;
    std::unique_ptr<std::uint8_t[]> input_;
    std::size_t input_size_ = 0;
    WholeInflater inflater_;
};

}  // namespace morv
