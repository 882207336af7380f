// An open ZIP archive: its file, the one working buffer that every directory
// walk uses, and where the central directory lies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "archive/byte_source.h"
#include "errors/result.h"
#include "platform/file.h"

namespace morv {

inline constexpr std::size_t kWorkingBufferSize = 64 * 1024;

struct DirectoryLocation {
    std::uint64_t start = 0;  // offset of the first central-directory record
    std::uint64_t end = 0;    // offset of the ZIP64 end record, else of the end record
    std::uint64_t base = 0;   // added to every recorded local-header offset
};

struct EntryLocation {
    std::uint64_t uncompressed_size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t local_header_offset = 0;  // already includes directory.base
    std::uint32_t crc32 = 0;
    bool has_data_descriptor = false;
    // Of the directory record: the local header's are the same as a rule,
    // which lets one read take the header and the data together.
    std::uint32_t name_and_extra_length = 0;
};

// A failure of the file underneath as a failure of the archive reader: an Io
// error becomes Archive carrying it (same text); any other is unchanged.
inline ReaderError as_archive_failure(ReaderError error) {
    if (const auto* io = std::get_if<IoError>(&error.value())) return ArchiveError::from_io(*io);
    return error;
}

// `source` is shared so that a read can go through a source of its own (the
// bytes it fetched) with the same directory.
struct DataArchive {
    std::shared_ptr<const ByteSource> source;
    std::vector<std::uint8_t> buffer;  // kWorkingBufferSize bytes
    DirectoryLocation directory;
};

using NameTest = std::function<bool(std::span<const std::uint8_t> raw_name)>;
using EntrySink = std::function<void(const EntryLocation& entry)>;

// What else one walk does for a caller that needs more of the directory than
// the entries the walk is for: `start` (if given) is told where the
// directory lies before the walk begins, so that memory can be set aside;
// every entry whose raw name passes `test` goes to `sink`, right after its
// name passed; `directory_crc32` is set to the CRC-32 of the directory's
// bytes (see find_entries).
struct DirectoryVisit {
    std::function<void(const DirectoryLocation& directory)> start;
    NameTest test;
    EntrySink sink;
    std::uint32_t directory_crc32 = 0;
};

// Opens the file at `path` and locates its central directory.
// Errors: Io (cannot open), Archive (no valid end record). The file is closed
// on every failure.
Result<DataArchive> open_archive(const NativePath& path);

// The same for an archive whose bytes `source` serves. Errors: Archive (no
// valid end record, or the source failing).
Result<DataArchive> open_archive(std::shared_ptr<const ByteSource> source);

// Walks the whole central directory and returns, in directory order, every
// entry whose raw name bytes pass `test` (duplicates included). Overwrites the
// working buffer, so needs exclusive use of `archive`. Errors: Archive.
Result<std::vector<EntryLocation>> find_entries(DataArchive& archive, const NameTest& test);

// The same walk, handing each passing entry to `sink` as soon as its record
// is read, right after `test` passed its name. With `directory_crc32`, a walk
// that succeeds leaves there the CRC-32 of the directory's bytes, from
// directory.start to directory.end: with the file's length and the
// directory's place, what tells a replaced file from the one first opened.
Status find_entries(DataArchive& archive, const NameTest& test, const EntrySink& sink,
                    std::uint32_t* directory_crc32 = nullptr);

// The raw name of the first directory record whose entry's local header lies
// at `local_header_offset` (directory.base included, as EntryLocation gives
// it); none where no record does or the walk fails. Walks with a buffer of
// its own, so it needs no exclusive use of `archive`, and allocates one.
std::optional<std::string> entry_name_at(const DataArchive& archive, std::uint64_t local_header_offset);

}  // namespace morv
