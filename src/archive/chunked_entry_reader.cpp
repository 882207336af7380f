#include "archive/chunked_entry_reader.h"

#include <algorithm>
#include <optional>

#include "archive/archive_failure.h"
#include "archive/chunked_inflate.h"
#include "archive/entry_checks.h"
#include "archive/records.h"

namespace morv {

namespace {

// Where the entry's compressed bytes lie, from its local header. Only the
// header's name and extra lengths are used: its sizes and CRC may be zero
// placeholders when a data descriptor follows, and the directory is trusted.
// Errors: Archive.
Result<DataRange> locate_entry_data(const File& file, const EntryLocation& entry) {
    std::uint8_t header[zip::kLocalHeaderLength];
    if (Status read = file.read_exact_at(entry.local_header_offset, header); !read) {
        return as_archive_failure(std::move(read).error());
    }
    const zip::LocalHeader local = zip::read_local_header(header);
    if (local.signature != zip::kLocalHeaderSignature) {
        return ArchiveError::invalid_signature(zip::kLocalHeaderSignature, local.signature);
    }
    const std::uint64_t header_length = zip::kLocalHeaderLength + local.name_and_extra_length;
    const auto unexpected_end = ArchiveError::of(ArchiveError::Kind::UnexpectedEof);
    if (!fits_within(entry.local_header_offset, header_length, UINT64_MAX)) return unexpected_end;
    const std::uint64_t data_offset = entry.local_header_offset + header_length;
    if (!fits_within(data_offset, entry.compressed_size, UINT64_MAX)) return unexpected_end;
    return DataRange{data_offset, entry.compressed_size};
}

// The size and CRC-32 checks of one entry's output. The CRC comes from the
// data descriptor after the compressed bytes when the entry has one (read once,
// when first needed), else from the directory.
class EntryCheck {
public:
    EntryCheck(const File& file, const EntryLocation& entry, std::uint64_t descriptor_offset)
        : file_(file), entry_(entry), descriptor_offset_(descriptor_offset) {}

    // Errors: Io.
    Status operator()(std::uint64_t produced, std::uint32_t computed_crc) {
        if (produced != entry_.uncompressed_size) {
            return IoError::stream(invalid_size_text(entry_.uncompressed_size, produced));
        }
        if (!crc32_is_compared(computed_crc)) return {};
        MORV_ASSIGN_OR_RETURN(const std::uint32_t recorded_crc, recorded_crc32());
        if (computed_crc != recorded_crc) {
            return IoError::stream(invalid_checksum_text(computed_crc, recorded_crc));
        }
        return {};
    }

private:
    Result<std::uint32_t> recorded_crc32() {
        if (!entry_.has_data_descriptor) return entry_.crc32;
        if (!descriptor_crc_) {
            std::uint8_t prefix[zip::kDataDescriptorPrefixLength];
            MORV_TRY(file_.read_exact_at(descriptor_offset_, prefix));
            descriptor_crc_ = zip::data_descriptor_crc32(prefix);
        }
        return *descriptor_crc_;
    }

    const File& file_;
    const EntryLocation& entry_;
    std::uint64_t descriptor_offset_;
    std::optional<std::uint32_t> descriptor_crc_;
};

// The part of `range` that the file holds. Inflating stops at the file's end
// anyway, but the output is set aside by the compressed length, which a
// damaged directory can record as gigabytes for a file of a few hundred bytes.
DataRange within_file(const File& file, DataRange range) {
    auto length = file.length();
    if (!length) return range;  // reading the data reports the failure
    const std::uint64_t held = *length > range.offset ? *length - range.offset : 0;
    return DataRange{range.offset, std::min(range.length, held)};
}

}  // namespace

Result<std::vector<std::uint8_t>> read_entry_in_chunks(const DataArchive& archive, const EntryLocation& entry,
                                                       InflatedBytes kept) {
    MORV_ASSIGN_OR_RETURN(const DataRange range, locate_entry_data(archive.file, entry));
    EntryCheck check(archive.file, entry, range.offset + range.length);
    return inflate_in_chunks(
        archive.file, within_file(archive.file, range), entry.uncompressed_size,
        [&check](std::uint64_t produced, std::uint32_t crc) { return check(produced, crc); }, kept);
}

}  // namespace morv
