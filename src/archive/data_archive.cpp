#include "archive/data_archive.h"

#include <algorithm>
#include <cstring>

#include "archive/inflate.h"
#include "archive/records.h"

namespace morv {

namespace {

// Bounds the search for the end record, so a large file that is not an
// archive is turned down after reading its last 1 MiB, not all of it.
constexpr std::uint64_t kEndRecordSearchLimit = 1024 * 1024;

// Positioned reads until `into` is full. Errors: Archive "Unexpected end of
// file" when the file ends first, Archive with the system's error otherwise.
Status read_archive_bytes(const ByteSource& file, std::uint64_t offset, std::span<std::uint8_t> into) {
    auto filled = file.read_fully_at(offset, into);
    if (!filled) return as_archive_failure(std::move(filled).error());
    if (*filled < into.size()) return ArchiveError::of(ArchiveError::Kind::UnexpectedEof);
    return {};
}

Result<std::uint64_t> archive_length(const ByteSource& file) {
    auto length = file.length();
    if (!length) return as_archive_failure(std::move(length).error());
    return *length;
}

// The offset of the end-of-central-directory signature nearest the end of the
// file, among those with room for the record's fixed part after them.
Result<std::uint64_t> find_end_record(const ByteSource& file, std::uint64_t length, std::span<std::uint8_t> buffer) {
    const auto missing = ArchiveError::of(ArchiveError::Kind::MissingEndOfCentralDirectory);
    if (length < zip::kEndOfDirectoryLength) return missing;
    const std::uint64_t lowest = length > kEndRecordSearchLimit ? length - kEndRecordSearchLimit : 0;
    const std::uint64_t highest = length - zip::kEndOfDirectoryLength;

    // Pieces are read from the back; each overlaps the one after it by three
    // bytes, so a signature cut by a piece boundary lies whole in one piece.
    constexpr std::uint64_t kOverlap = sizeof(std::uint32_t) - 1;
    std::uint64_t piece_end = highest + sizeof(std::uint32_t);
    for (;;) {
        const std::uint64_t piece_start = piece_end - lowest > buffer.size() ? piece_end - buffer.size() : lowest;
        const auto piece = buffer.first(static_cast<std::size_t>(piece_end - piece_start));
        file.expect(ByteRange{piece_start, piece_end});
        MORV_TRY(read_archive_bytes(file, piece_start, piece));
        for (std::size_t at = piece.size() - sizeof(std::uint32_t) + 1; at-- > 0;) {
            if (zip::load_u32(piece.subspan(at)) == zip::kEndOfDirectorySignature) {
                return piece_start + at;
            }
        }
        if (piece_start == lowest) return missing;
        piece_end = piece_start + kOverlap;
    }
}

struct RecordedDirectory {
    std::uint64_t offset = 0;  // as recorded, before any shift is repaired
    std::uint64_t size = 0;
    std::uint64_t record_offset = 0;  // of the record that gave offset and size
    bool zip64 = false;
};

Result<std::uint32_t> read_signature_at(const ByteSource& file, std::uint64_t offset) {
    std::uint8_t bytes[sizeof(std::uint32_t)];
    MORV_TRY(read_archive_bytes(file, offset, bytes));
    return zip::load_u32(bytes);
}

Result<RecordedDirectory> read_zip64_end_record(const ByteSource& file, std::uint64_t end_record_offset) {
    if (end_record_offset < zip::kZip64LocatorLength) {
        return ArchiveError::of(ArchiveError::Kind::MissingZip64EndOfCentralDirectory);
    }
    std::uint8_t locator_bytes[zip::kZip64LocatorLength];
    MORV_TRY(read_archive_bytes(file, end_record_offset - zip::kZip64LocatorLength, locator_bytes));
    zip::LittleEndianCursor locator(locator_bytes);
    const std::uint32_t locator_signature = locator.u32();
    if (locator_signature != zip::kZip64LocatorSignature) {
        return ArchiveError::invalid_signature(zip::kZip64LocatorSignature, locator_signature);
    }
    locator.skip(4);  // disk holding the ZIP64 end record
    const std::uint64_t zip64_offset = locator.u64();

    std::uint8_t record_bytes[zip::kZip64EndOfDirectoryLength];
    MORV_TRY(read_archive_bytes(file, zip64_offset, record_bytes));
    zip::LittleEndianCursor record(record_bytes);
    const std::uint32_t record_signature = record.u32();
    if (record_signature != zip::kZip64EndOfDirectorySignature) {
        return ArchiveError::invalid_signature(zip::kZip64EndOfDirectorySignature, record_signature);
    }
    // Record size, versions, disk numbers and entry counts.
    record.skip(8 + 2 + 2 + 4 + 4 + 8 + 8);
    RecordedDirectory directory;
    directory.size = record.u64();
    directory.offset = record.u64();
    directory.record_offset = zip64_offset;
    directory.zip64 = true;
    return directory;
}

Result<RecordedDirectory> read_end_records(const ByteSource& file, std::uint64_t end_record_offset) {
    std::uint8_t bytes[zip::kEndOfDirectoryLength];
    MORV_TRY(read_archive_bytes(file, end_record_offset, bytes));
    zip::LittleEndianCursor record(bytes);
    record.skip(4 + 2 + 2);  // signature (already found), disk numbers
    const std::uint16_t entries_on_disk = record.u16();
    record.skip(2);  // entries in total
    const std::uint32_t size = record.u32();
    const std::uint32_t offset = record.u32();
    if (entries_on_disk == zip::kSaturated16 || offset == zip::kSaturated32) {
        return read_zip64_end_record(file, end_record_offset);
    }
    return RecordedDirectory{offset, size, end_record_offset, false};
}

// What lies at an offset where the central directory may start.
enum class Probe { DirectoryRecord, SomethingElse };

Result<Probe> probe_directory_start(const ByteSource& file, std::uint64_t offset) {
    auto signature = read_signature_at(file, offset);
    if (signature) {
        return *signature == zip::kDirectoryRecordSignature ? Probe::DirectoryRecord : Probe::SomethingElse;
    }
    const auto* error = std::get_if<ArchiveError>(&signature.error().value());
    if (error != nullptr && error->kind == ArchiveError::Kind::UnexpectedEof) return Probe::SomethingElse;
    return std::move(signature).error();
}

Result<DirectoryLocation> locate_directory(const ByteSource& file, std::span<std::uint8_t> buffer) {
    MORV_ASSIGN_OR_RETURN(const std::uint64_t length, archive_length(file));
    MORV_ASSIGN_OR_RETURN(const std::uint64_t end_record_offset, find_end_record(file, length, buffer));
    MORV_ASSIGN_OR_RETURN(const RecordedDirectory recorded, read_end_records(file, end_record_offset));
    if (recorded.offset > recorded.record_offset) {
        return ArchiveError::of(ArchiveError::Kind::InvalidEndOfCentralDirectory);
    }

    DirectoryLocation location{recorded.offset, recorded.record_offset, 0};
    file.expect(ByteRange{recorded.offset, recorded.record_offset});
    MORV_ASSIGN_OR_RETURN(const Probe at_recorded, probe_directory_start(file, recorded.offset));
    if (at_recorded == Probe::DirectoryRecord || recorded.zip64 || recorded.size > end_record_offset) {
        return location;
    }

    // Data in front of the archive shift every offset by the same amount; the
    // directory then still ends where the end record begins.
    const std::uint64_t shifted_start = end_record_offset - recorded.size;
    if (shifted_start <= recorded.offset) return location;
    MORV_ASSIGN_OR_RETURN(const Probe at_shifted, probe_directory_start(file, shifted_start));
    if (at_shifted == Probe::DirectoryRecord) {
        location.start = shifted_start;
        location.base = shifted_start - recorded.offset;
    }
    return location;
}

// Whether the bytes asked of a DirectoryWindow are there.
enum class Supply { Available, DirectoryEnded };

// The part of the working buffer that holds directory bytes not yet parsed,
// refilled from the file up to the directory's end. With `crc32`, the CRC-32
// of every byte read goes there as it is read.
class DirectoryWindow {
public:
    DirectoryWindow(const ByteSource& file, std::span<std::uint8_t> buffer, const DirectoryLocation& directory,
                    std::uint32_t* crc32)
        : file_(file), buffer_(buffer), next_offset_(directory.start), end_(directory.end), crc32_(crc32) {
        if (crc32_ != nullptr) *crc32_ = 0;
        file_.expect(ByteRange{directory.start, directory.end});
    }

    // Whether the next `count` bytes are buffered already: the usual case,
    // asked before make_available for every record.
    bool holds(std::size_t count) const { return filled_ - begin_ >= count; }

    // Makes the next `count` bytes (at most the buffer's size) available,
    // keeping those already buffered, unless the directory ends first.
    Result<Supply> make_available(std::size_t count) {
        if (holds(count)) return Supply::Available;
        std::memmove(buffer_.data(), buffer_.data() + begin_, filled_ - begin_);
        filled_ -= begin_;
        begin_ = 0;
        // The whole room is filled at once, but only a file that ends before
        // `count` bytes are in is an error: the records already in are parsed
        // first, as they would be had the room been smaller.
        bool file_ended = false;
        if (filled_ < count && next_offset_ < end_) {
            const std::size_t room = buffer_.size() - filled_;
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, end_ - next_offset_));
            auto got = file_.read_fully_at(next_offset_, buffer_.subspan(filled_, wanted));
            if (!got) return as_archive_failure(std::move(got).error());
            if (crc32_ != nullptr) *crc32_ = WholeInflater::crc32(buffer_.subspan(filled_, *got), *crc32_);
            filled_ += *got;
            next_offset_ += *got;
            file_ended = *got < wanted;
        }
        if (filled_ >= count) return Supply::Available;
        if (file_ended) return ArchiveError::of(ArchiveError::Kind::UnexpectedEof);
        return Supply::DirectoryEnded;
    }

    // The bytes from here on; make_available (or holds) tells how many.
    const std::uint8_t* front() const { return buffer_.data() + begin_; }

    void consume(std::size_t count) { begin_ += count; }

    std::size_t capacity() const { return buffer_.size(); }

private:
    const ByteSource& file_;
    std::span<std::uint8_t> buffer_;
    std::uint64_t next_offset_;
    std::uint64_t end_;
    std::uint32_t* crc32_;
    std::size_t begin_ = 0;
    std::size_t filled_ = 0;
};

// Fields of one directory record that an EntryLocation is made of.
struct RecordFields {
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint16_t name_length = 0;
    std::uint16_t extra_length = 0;
    std::uint16_t comment_length = 0;
};

// The fixed part's fields at their offsets: the walk reads every record, so
// each field is one load from the 46 bytes known to be there.
RecordFields read_record_fields(const std::uint8_t* fixed_part) {
    RecordFields fields;
    fields.flags = zip::load_u16(fixed_part + 8);
    fields.crc32 = zip::load_u32(fixed_part + 16);
    fields.compressed_size = zip::load_u32(fixed_part + 20);
    fields.uncompressed_size = zip::load_u32(fixed_part + 24);
    fields.name_length = zip::load_u16(fixed_part + 28);
    fields.extra_length = zip::load_u16(fixed_part + 30);
    fields.comment_length = zip::load_u16(fixed_part + 32);
    fields.local_header_offset = zip::load_u32(fixed_part + 42);
    return fields;
}

// Replaces saturated fields by the 64-bit values of the ZIP64 block, which
// holds them in a fixed order, each only when its field is saturated.
void apply_zip64_extra(std::span<const std::uint8_t> extra_field, RecordFields& fields) {
    zip::LittleEndianCursor blocks(extra_field);
    while (blocks.remaining() >= zip::kExtraBlockHeaderLength) {
        const std::uint16_t id = blocks.u16();
        const std::uint16_t declared = blocks.u16();
        const auto block = blocks.bytes(std::min<std::size_t>(declared, blocks.remaining()));
        if (id != zip::kZip64ExtraBlockId) continue;

        zip::LittleEndianCursor values(block);
        auto widen = [&values](std::uint64_t& field) {
            if (field != zip::kSaturated32) return;
            if (values.remaining() >= sizeof(std::uint64_t)) field = values.u64();
        };
        widen(fields.uncompressed_size);
        widen(fields.compressed_size);
        widen(fields.local_header_offset);
        return;
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The walk of find_entries, with a buffer of the caller's.
Status walk_directory(const ByteSource& file, std::span<std::uint8_t> buffer, const DirectoryLocation& directory,
                      const NameTest& test, const EntrySink& sink, std::uint32_t* directory_crc32) {
    DirectoryWindow window(file, buffer, directory, directory_crc32);
    for (;;) {
        // Fewer bytes than a fixed part at the directory's end are not a record.
        if (!window.holds(zip::kDirectoryRecordLength)) {
            MORV_ASSIGN_OR_RETURN(const Supply supply, window.make_available(zip::kDirectoryRecordLength));
            if (supply == Supply::DirectoryEnded) break;
        }
        const std::uint32_t signature = zip::load_u32(window.front());
        if (signature != zip::kDirectoryRecordSignature) {
            return ArchiveError::invalid_signature(zip::kDirectoryRecordSignature, signature);
        }
        RecordFields fields = read_record_fields(window.front());
        const std::size_t record_length =
            zip::kDirectoryRecordLength + fields.name_length + fields.extra_length + fields.comment_length;
        if (record_length > window.capacity()) {
            return ArchiveError::of(ArchiveError::Kind::BufferSizeTooSmall);
        }
        if (!window.holds(record_length)) {
            MORV_ASSIGN_OR_RETURN(const Supply supply, window.make_available(record_length));
            if (supply == Supply::DirectoryEnded) return ArchiveError::of(ArchiveError::Kind::BufferSizeTooSmall);
        }

        const std::uint8_t* const record = window.front();
        const std::span<const std::uint8_t> name(record + zip::kDirectoryRecordLength, fields.name_length);
        if (test(name)) {
            apply_zip64_extra({record + zip::kDirectoryRecordLength + fields.name_length, fields.extra_length}, fields);
            EntryLocation entry;
            entry.uncompressed_size = fields.uncompressed_size;
            entry.compressed_size = fields.compressed_size;
            entry.local_header_offset = saturating_add(fields.local_header_offset, directory.base);
            entry.crc32 = fields.crc32;
            entry.has_data_descriptor = (fields.flags & zip::kDataDescriptorFlag) != 0;
            entry.name_and_extra_length = std::uint32_t{fields.name_length} + fields.extra_length;
            sink(entry);
        }
        window.consume(record_length);
    }
    return {};
}

}  // namespace

Result<DataArchive> open_archive(const NativePath& path) {
    MORV_ASSIGN_OR_RETURN(File file, File::open_read_only(path));
    return open_archive(std::make_shared<const FileSource>(std::move(file)));
}

Result<DataArchive> open_archive(std::shared_ptr<const ByteSource> source) {
    std::vector<std::uint8_t> buffer(kWorkingBufferSize, 0);
    MORV_ASSIGN_OR_RETURN(const DirectoryLocation directory, locate_directory(*source, buffer));
    return DataArchive{std::move(source), std::move(buffer), directory};
}

Status find_entries(DataArchive& archive, const NameTest& test, const EntrySink& sink, std::uint32_t* directory_crc32) {
    return walk_directory(*archive.source, archive.buffer, archive.directory, test, sink, directory_crc32);
}

std::optional<std::string> entry_name_at(const DataArchive& archive, std::uint64_t local_header_offset) {
    std::vector<std::uint8_t> buffer(kWorkingBufferSize);
    std::string name;
    std::optional<std::string> found;
    const NameTest test = [&](std::span<const std::uint8_t> raw_name) {
        if (found) return false;
        name.assign(raw_name.begin(), raw_name.end());
        return true;
    };
    const EntrySink sink = [&](const EntryLocation& entry) {
        if (entry.local_header_offset == local_header_offset) found = name;
    };
    if (!walk_directory(*archive.source, buffer, archive.directory, test, sink, nullptr)) return std::nullopt;
    return found;
}

Result<std::vector<EntryLocation>> find_entries(DataArchive& archive, const NameTest& test) {
    std::vector<EntryLocation> entries;
    MORV_TRY(find_entries(archive, test, [&entries](const EntryLocation& entry) { entries.push_back(entry); }));
    return entries;
}

}  // namespace morv
