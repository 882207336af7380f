#include "archive/data_archive.h"

#include <cstdio>
#include <optional>

#include "archive/archive_failure.h"
#include "archive/raw_inflate.h"
#include "archive/records.h"

namespace morv {

namespace {

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

// Where the entry's compressed bytes lie, from its local header. Only the
// header's name and extra lengths are used: its sizes and CRC may be zero
// placeholders when a data descriptor follows, and the directory is trusted.
// Errors: Archive.
Result<DataRange> locate_entry_data(const File& file, const EntryLocation& entry) {
    std::uint8_t header[zip::kLocalHeaderLength];
    if (Status read = file.read_exact_at(entry.local_header_offset, header); !read) {
        return as_archive_failure(std::move(read).error());
    }
    zip::LittleEndianCursor cursor(header);
    const std::uint32_t signature = cursor.u32();
    if (signature != zip::kLocalHeaderSignature) {
        return ArchiveError::invalid_signature(zip::kLocalHeaderSignature, signature);
    }
    // Versions, flags, method, time, date, CRC and both sizes.
    cursor.skip(2 + 2 + 2 + 2 + 2 + 4 + 4 + 4);
    const std::uint64_t name_length = cursor.u16();
    const std::uint64_t extra_length = cursor.u16();

    const std::uint64_t header_length = zip::kLocalHeaderLength + name_length + extra_length;
    const auto unexpected_end = ArchiveError::of(ArchiveError::Kind::UnexpectedEof);
    if (entry.local_header_offset > UINT64_MAX - header_length) return unexpected_end;
    const std::uint64_t data_offset = entry.local_header_offset + header_length;
    if (data_offset > UINT64_MAX - entry.compressed_size) return unexpected_end;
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
            return IoError::stream("Invalid size: expected " + std::to_string(entry_.uncompressed_size) +
                                   ", got " + std::to_string(produced));
        }
        // Data whose computed CRC-32 is 0 pass whatever is recorded; Morv data
        // files are read that way.
        if (computed_crc == 0) return {};
        MORV_ASSIGN_OR_RETURN(const std::uint32_t recorded_crc, recorded_crc32());
        if (computed_crc != recorded_crc) {
            return IoError::stream("Invalid checksum: expected " + hex32(computed_crc) + ", got " +
                                   hex32(recorded_crc));
        }
        return {};
    }

private:
    Result<std::uint32_t> recorded_crc32() {
        if (!entry_.has_data_descriptor) return entry_.crc32;
        if (!descriptor_crc_) {
            // The descriptor's signature is optional: the CRC comes first
            // without it, second with it.
            std::uint8_t prefix[zip::kDataDescriptorPrefixLength];
            MORV_TRY(file_.read_exact_at(descriptor_offset_, prefix));
            const std::span<const std::uint8_t> bytes(prefix);
            const bool signed_descriptor = zip::load_u32(bytes) == zip::kDataDescriptorSignature;
            descriptor_crc_ = zip::load_u32(bytes.subspan(signed_descriptor ? 4 : 0));
        }
        return *descriptor_crc_;
    }

    const File& file_;
    const EntryLocation& entry_;
    std::uint64_t descriptor_offset_;
    std::optional<std::uint32_t> descriptor_crc_;
};

}  // namespace

Result<std::vector<std::uint8_t>> read_entry(const DataArchive& archive, const EntryLocation& entry) {
    MORV_ASSIGN_OR_RETURN(const DataRange range, locate_entry_data(archive.file, entry));
    EntryCheck check(archive.file, entry, range.offset + range.length);
    return inflate_range(archive.file, range, entry.uncompressed_size,
                         [&check](std::uint64_t produced, std::uint32_t crc) { return check(produced, crc); });
}

}  // namespace morv
