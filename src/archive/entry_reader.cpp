#include "archive/entry_reader.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "archive/records.h"
#include "archive/scratch_buffer.h"

namespace morv {

namespace {

// ---- the rules both ways apply alike ---------------------------------------

// Data whose computed CRC-32 is 0 pass whatever CRC is recorded: the files
// this reader must read rely on it.
bool crc32_is_compared(std::uint32_t computed) {
    return computed != 0;
}

// Whether `length` bytes from `offset` end at or before `limit`, without
// overflowing.
bool fits_within(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

// ---- the reference way: in chunks --------------------------------------------

// Where the entry's compressed bytes lie, from its local header. Only the
// header's name and extra lengths are used: its sizes and CRC may be zero
// placeholders when a data descriptor follows, and the directory is trusted.
// Errors: Archive.
Result<DataRange> locate_entry_data(const ByteSource& file, const EntryLocation& entry) {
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
    EntryCheck(const ByteSource& file, const EntryLocation& entry, std::uint64_t descriptor_offset)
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

    const ByteSource& file_;
    const EntryLocation& entry_;
    std::uint64_t descriptor_offset_;
    std::optional<std::uint32_t> descriptor_crc_;
};

// The part of `range` that the file holds. Inflating stops at the file's end
// anyway, but the output is set aside by the compressed length, which a
// damaged directory can record as gigabytes for a file of a few hundred bytes.
DataRange within_file(const ByteSource& file, DataRange range) {
    auto length = file.length();
    if (!length) return range;  // reading the data reports the failure
    const std::uint64_t held = *length > range.offset ? *length - range.offset : 0;
    return DataRange{range.offset, std::min(range.length, held)};
}

// ---- the fast way: whole, with the entries that follow ---------------------

// Bytes of a file read ahead: entries that lie one after another, as they do
// in the usual archive, are served by one positioned read instead of one each.
class ReadWindow {
public:
    // Reads of `file`, none past `file_length` (the length the caller trusts).
    ReadWindow(const ByteSource& file, std::uint64_t file_length) : file_(file), file_length_(file_length) {}

    // The `length` bytes at `offset`, valid until the next call: from the
    // window where it holds them, else from a new window read from `offset`
    // up to `read_to` (or as far as the bytes asked for reach). Where that
    // read fails or comes back short, the bytes are read alone; where that
    // fails too, or they lie beyond `file_length`, the result is empty (the
    // caller reads otherwise, and reports the failure).
    std::span<const std::uint8_t> bytes_at(std::uint64_t offset, std::size_t length, std::uint64_t read_to = 0);

private:
    const ByteSource& file_;
    std::uint64_t file_length_;
    ScratchBuffer buffer_;
    std::uint64_t start_ = 0;  // the file offset of the window's first byte
    std::size_t held_ = 0;     // bytes of the window that were read
};

std::span<const std::uint8_t> ReadWindow::bytes_at(std::uint64_t offset, std::size_t length, std::uint64_t read_to) {
    if (!fits_within(offset, length, file_length_)) return {};
    if (offset >= start_ && offset - start_ <= held_ && length <= held_ - (offset - start_)) {
        return std::span<const std::uint8_t>(buffer_.data() + (offset - start_), length);
    }
    held_ = 0;
    // Looking ahead takes no bytes that the source would have to fetch.
    const std::uint64_t ahead = std::min(read_to, file_.held_until(offset));
    const std::uint64_t end = std::min(std::max(offset + length, ahead), file_length_);
    const auto wanted = static_cast<std::size_t>(end - offset);
    std::uint8_t* const block = buffer_.room(wanted);
    if (block == nullptr) return {};
    auto got = file_.read_fully_at(offset, std::span<std::uint8_t>(block, wanted));
    if (!got || *got < length) {
        // Something past the bytes asked for may be what failed.
        if (!file_.read_exact_at(offset, std::span<std::uint8_t>(block, length))) return {};
        got = length;
    }
    start_ = offset;
    held_ = *got;
    return std::span<const std::uint8_t>(block, length);
}

// One read takes the entries that follow one another in the file up to this
// many bytes.
constexpr std::uint64_t kReadWindowSize = 256 * 1024;

// One decompressor state and one read window. Every check that
// read_entry_in_chunks makes is made here too, but any doubt or failure only
// gives false: the caller then reads the entry in chunks, which reports the
// failure (or reads an entry that this way could not take). Needs no working
// buffer; positioned reads only.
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

std::size_t descriptor_length(const EntryLocation& entry) {
    return entry.has_data_descriptor ? zip::kDataDescriptorPrefixLength : 0;
}

std::uint32_t recorded_crc32(const EntryLocation& entry, std::span<const std::uint8_t> descriptor) {
    return entry.has_data_descriptor ? zip::data_descriptor_crc32(descriptor) : entry.crc32;
}

// An unknown length leaves every entry to the chunked reader, which reports
// why the file cannot be read.
std::uint64_t length_or_zero(const ByteSource& file) {
    auto length = file.length();
    return length ? *length : 0;
}

WholeEntryReader::WholeEntryReader(const DataArchive& archive)
    : file_length_(length_or_zero(*archive.source)), window_(*archive.source, file_length_) {}

std::uint64_t WholeEntryReader::read_length(const EntryLocation& entry) const {
    if (!inflater_.usable()) return 0;
    if (entry.compressed_size > kLargestWholeEntry || entry.uncompressed_size > kLargestWholeEntry) return 0;
    const std::uint64_t length =
        zip::kLocalHeaderLength + entry.name_and_extra_length + entry.compressed_size + descriptor_length(entry);
    if (!fits_within(entry.local_header_offset, length, file_length_)) return 0;
    return length;
}

std::uint64_t WholeEntryReader::run_end(const EntryLocation& entry, std::span<const EntryLocation> following) const {
    const std::uint64_t start = entry.local_header_offset;
    std::uint64_t useful = read_length(entry);
    std::uint64_t end = start + useful;
    for (const EntryLocation& next : following) {
        const std::uint64_t length = read_length(next);
        if (length == 0 || next.local_header_offset < end) break;
        const std::uint64_t next_end = next.local_header_offset + length;
        if (next_end - start > kReadWindowSize || (useful + length) * 2 < next_end - start) break;
        useful += length;
        end = next_end;
    }
    return end;
}

bool WholeEntryReader::read(const EntryLocation& entry, std::span<std::uint8_t> output,
                            std::span<const EntryLocation> following) {
    const std::uint64_t length = read_length(entry);
    if (length == 0 || output.size() != entry.uncompressed_size) return false;
    const std::span<const std::uint8_t> bytes =
        window_.bytes_at(entry.local_header_offset, length, run_end(entry, following));
    if (bytes.empty()) return false;

    const zip::LocalHeader header = zip::read_local_header(bytes);
    if (header.signature != zip::kLocalHeaderSignature) return false;
    const std::uint64_t name_and_extra = header.name_and_extra_length;

    // The local header may carry another extra field than the directory; the
    // data then start elsewhere and are read on their own.
    const std::size_t data_length = static_cast<std::size_t>(entry.compressed_size) + descriptor_length(entry);
    std::span<const std::uint8_t> data = bytes.last(data_length);
    if (name_and_extra != entry.name_and_extra_length) {
        const std::uint64_t data_offset = entry.local_header_offset + zip::kLocalHeaderLength + name_and_extra;
        if (!fits_within(data_offset, data_length, file_length_)) return false;
        data = window_.bytes_at(data_offset, data_length);
        if (data.size() != data_length) return false;
    }

    const auto compressed = data.first(static_cast<std::size_t>(entry.compressed_size));
    if (!inflater_.inflate_exact(compressed, output)) return false;
    const std::uint32_t computed = WholeInflater::crc32(output);
    return !crc32_is_compared(computed) || computed == recorded_crc32(entry, data.subspan(compressed.size()));
}

std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> terms) {
    std::uint64_t sum = 0;
    for (const std::uint64_t term : terms) sum = term > UINT64_MAX - sum ? UINT64_MAX : sum + term;
    return sum;
}

}  // namespace

ByteRange entry_extent(const EntryLocation& entry, std::uint64_t name_and_extra) {
    return ByteRange{entry.local_header_offset,
                     saturating_sum({entry.local_header_offset, zip::kLocalHeaderLength, name_and_extra,
                                     entry.compressed_size, descriptor_length(entry)})};
}

ByteRange planned_extent(const EntryLocation& entry) {
    return entry_extent(entry, std::uint64_t{entry.name_and_extra_length} + kLocalExtraMargin);
}

ByteRange needed_extent(const ByteSource& source, const EntryLocation& entry) {
    std::uint8_t header[zip::kLocalHeaderLength];
    auto got = source.read_fully_at(entry.local_header_offset, header);
    if (!got || *got < sizeof header) return planned_extent(entry);
    const zip::LocalHeader local = zip::read_local_header(header);
    if (local.signature != zip::kLocalHeaderSignature) return planned_extent(entry);
    return entry_extent(entry, local.name_and_extra_length);
}

Result<std::vector<std::uint8_t>> read_entry_in_chunks(const DataArchive& archive, const EntryLocation& entry,
                                                       InflatedBytes kept) {
    MORV_ASSIGN_OR_RETURN(const DataRange range, locate_entry_data(*archive.source, entry));
    EntryCheck check(*archive.source, entry, range.offset + range.length);
    return inflate_in_chunks(
        *archive.source, within_file(*archive.source, range), entry.uncompressed_size,
        [&check](std::uint64_t produced, std::uint32_t crc) { return check(produced, crc); }, kept);
}

bool recorded_size_is_plausible(const EntryLocation& entry, std::uint64_t file_length) {
    return entry.compressed_size <= file_length && entry.uncompressed_size <= kLargestWholeEntry &&
           entry.uncompressed_size <= zip::largest_inflated_size(entry.compressed_size);
}

bool recorded_size_can_be_true(const EntryLocation& entry, std::uint64_t file_length) {
    return entry.uncompressed_size <= zip::largest_inflated_size(std::min(entry.compressed_size, file_length));
}

struct EntryReader::State {
    explicit State(const DataArchive& archive) : whole(archive) {}
    WholeEntryReader whole;
    ScratchBuffer output;
    std::vector<std::uint8_t> chunked;  // the last entry read in chunks
};

EntryReader::EntryReader(const DataArchive& archive) : archive_(archive), state_(std::make_unique<State>(archive)) {}

EntryReader::~EntryReader() = default;

Result<std::span<const std::uint8_t>> EntryReader::read(const EntryLocation& entry,
                                                        std::span<const EntryLocation> following) {
    state_->chunked = {};
    if (state_->whole.can_read(entry)) {
        const auto size = static_cast<std::size_t>(entry.uncompressed_size);
        if (std::uint8_t* const room = state_->output.room(size)) {
            const std::span<std::uint8_t> output(room, size);
            if (state_->whole.read(entry, output, following)) return std::span<const std::uint8_t>(output);
        }
    }
    // Read whole or not, a failing entry is reported by the chunked reader
    // alone: it is the one that every build and every path share.
    MORV_ASSIGN_OR_RETURN(state_->chunked, read_entry_in_chunks(archive_, entry));
    return std::span<const std::uint8_t>(state_->chunked);
}

bool EntryReader::read_whole(const EntryLocation& entry, std::span<std::uint8_t> output,
                             std::span<const EntryLocation> following) {
    return state_->whole.read(entry, output, following);
}

Status EntryReader::verify(const EntryLocation& entry) {
    // Small entries are read as any other, the fast way; large ones are only
    // counted, so that a size that is not true costs no memory.
    constexpr std::uint64_t kLargestKept = std::uint64_t{16} << 20;
    if (entry.uncompressed_size <= kLargestKept) {
        MORV_TRY(read(entry));
    } else {
        MORV_TRY(read_entry_in_chunks(archive_, entry, InflatedBytes::Counted));
    }
    return {};
}

Result<std::vector<std::uint8_t>> read_entry(const DataArchive& archive, const EntryLocation& entry) {
    EntryReader reader(archive);
    MORV_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> bytes, reader.read(entry));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace morv
