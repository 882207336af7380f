// Reading entries: the one way the rest of the reader gets at an entry's
// inflated bytes. Each entry is read whole where it can be (its local header,
// data and data descriptor in one positioned read, inflated in one call), and
// in chunks otherwise. Whichever way fails first, the failure is reported as
// the chunked reader reports it, so that every build and every caller give one
// verdict for one entry.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "archive/data_archive.h"
#include "archive/scratch_buffer.h"
#include "archive/whole_entry_reader.h"
#include "errors/result.h"

namespace morv {

// Whether memory can be set aside by `entry`'s recorded size before the entry
// is read: its compressed bytes can lie within a file of `file_length` bytes,
// Deflate can expand them to that size, and it is at most a gigabyte. A
// damaged record mostly fails this; one that passes may still fail to read,
// and reading checks the size.
bool recorded_size_is_plausible(const EntryLocation& entry, std::uint64_t file_length);

// Whether `entry`'s recorded uncompressed size can be true at all: reading
// takes no more compressed bytes than it records and the file holds, and
// Deflate cannot expand those to more than this. A size that passes may
// still fail to read; one that fails cannot read. (A plausible size is one
// of these, but not every one of these is plausible: a compressed size
// recorded beyond the file's end, or an entry above a gigabyte, reads all
// the same.)
bool recorded_size_can_be_true(const EntryLocation& entry, std::uint64_t file_length);

// Reads entries of one open archive, which must outlive the reader, reusing
// its buffers and decompressor from one entry to the next. Readers of one
// archive may work on several threads at once, one reader per thread: a
// reader shares nothing mutable, reads the file with positioned reads only,
// and never touches the archive's working buffer.
class EntryReader {
public:
    explicit EntryReader(const DataArchive& archive);

    // The entry's inflated bytes: exactly its recorded size, their CRC-32 the
    // recorded one (or 0). The view is valid until the next read or until the
    // reader goes. `following` are the entries the caller reads next, in
    // order: those that lie right after this one in the file are read with it,
    // in one positioned read. Errors: Archive (the local header cannot be read
    // or is wrong), Io (reading, inflating or verifying the data fails).
    Result<std::span<const std::uint8_t>> read(const EntryLocation& entry,
                                               std::span<const EntryLocation> following = {});

    // Whether `entry` reads and checks out, with read()'s verdict, but keeping
    // no more than one piece of its bytes when it is large: what shows a
    // recorded size to be true before it is relied on.
    Status verify(const EntryLocation& entry);

private:
    const DataArchive& archive_;
    WholeEntryReader whole_;
    ScratchBuffer output_;
    std::vector<std::uint8_t> chunked_;  // the last entry read in chunks
};

// One entry read by a reader of its own: its inflated, verified bytes.
// Errors: those of EntryReader::read.
Result<std::vector<std::uint8_t>> read_entry(const DataArchive& archive, const EntryLocation& entry);

}  // namespace morv
