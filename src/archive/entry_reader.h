// Reading entries: from a directory record to the entry's inflated, verified
// bytes. Each entry is read whole where it can be (its local header, data and
// data descriptor in one positioned read, inflated in one call), and in
// chunks otherwise. Whichever way fails first, the failure is reported as
// the chunked way reports it, so that every build and every caller give one
// verdict for one entry.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "archive/data_archive.h"
#include "archive/inflate.h"
#include "errors/result.h"

namespace morv {

// Larger entries are read in chunks, never holding their input whole.
inline constexpr std::uint64_t kLargestWholeEntry = std::uint64_t{1} << 30;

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

// The reference way of reading an entry: its local header, then its
// compressed bytes inflated in chunks, so that no entry is ever held whole
// before it is inflated, then the size and CRC-32 checks. Positioned reads
// only. With InflatedBytes::Counted the checks are made but the bytes are not
// kept (the result is empty). Errors: Archive (local header), Io (data).
Result<std::vector<std::uint8_t>> read_entry_in_chunks(const DataArchive& archive, const EntryLocation& entry,
                                                       InflatedBytes kept = InflatedBytes::Kept);

// A local header's extra field may be longer than the directory's; bytes
// fetched for an entry before its local header is known take this many more.
inline constexpr std::uint64_t kLocalExtraMargin = 256;

// The bytes that reading `entry` takes, from its local header to the end of
// its data descriptor, where the local header's name and extra field take
// `name_and_extra` bytes.
ByteRange entry_extent(const EntryLocation& entry, std::uint64_t name_and_extra);

// What to fetch for `entry` before its local header is known: entry_extent
// by the directory's name and extra field, with kLocalExtraMargin.
ByteRange planned_extent(const EntryLocation& entry);

// What reading `entry` takes by its local header where `source` holds it,
// else planned_extent: once the planned bytes are in, what a local header
// with a longer extra field asks for besides.
ByteRange needed_extent(const ByteSource& source, const EntryLocation& entry);

// Reads entries of one open archive, which must outlive the reader, reusing
// its buffers and decompressor from one entry to the next. Readers of one
// archive may work on several threads at once, one reader per thread: a
// reader shares nothing mutable, reads the file with positioned reads only,
// and never touches the archive's working buffer.
class EntryReader {
public:
    explicit EntryReader(const DataArchive& archive);
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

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

    // The fast way alone, for holding it to the reference way: true when
    // `entry` was read whole and inflated to exactly `output.size()` bytes
    // (its recorded size) whose CRC-32 is the recorded one, or 0. Every check
    // of read_entry_in_chunks is made, but any doubt or failure only gives
    // false.
    bool read_whole(const EntryLocation& entry, std::span<std::uint8_t> output,
                    std::span<const EntryLocation> following = {});

private:
    struct State;
    const DataArchive& archive_;
    std::unique_ptr<State> state_;
};

// One entry read by a reader of its own: its inflated, verified bytes.
// Errors: those of EntryReader::read.
Result<std::vector<std::uint8_t>> read_entry(const DataArchive& archive, const EntryLocation& entry);

}  // namespace morv
