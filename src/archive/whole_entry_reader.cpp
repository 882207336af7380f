/*
 * Reads an entry with one positioned read and one inflate call, answering false on any doubt. The
 * request is sized from the recorded lengths and stretched over the entries expected next; the
 * local header, the inflated size and the CRC are then checked in turn. The window keeps the
 * stretched bytes between calls, so a later entry can be served without another read.
 */
#include "archive/whole_entry_reader.h"

#include "archive/entry_checks.h"
#include "archive/records.h"

namespace morv {

namespace {

std::size_t descriptor_length(const EntryLocation& entry) {
    return entry.has_data_descriptor ? zip::kDataDescriptorPrefixLength : 0;
}

std::uint32_t recorded_crc32(const EntryLocation& entry, std::span<const std::uint8_t> descriptor) {
    return entry.has_data_descriptor ? zip::data_descriptor_crc32(descriptor) : entry.crc32;
}

}  // namespace

namespace {

// An unknown length leaves every entry to the chunked reader, which reports
// why the file cannot be read.
std::uint64_t length_or_zero(const File& file) {
    auto length = file.length();
    return length ? *length : 0;
}

}  // namespace

// The window is given file_length_, which is declared before it and so is already set.
WholeEntryReader::WholeEntryReader(const DataArchive& archive)
    : file_length_(length_or_zero(archive.file)), window_(archive.file, file_length_) {}

std::uint64_t WholeEntryReader::read_length(const EntryLocation& entry) const {
    if (!inflater_.usable()) return 0;
    // The compressed size is bounded before it enters the sum, so a huge recorded value cannot
    // wrap it.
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
        // An entry that starts before the run's end, or cannot be read whole, ends the run; a gap
        // is still allowed here.
        if (length == 0 || next.local_header_offset < end) break;
        const std::uint64_t next_end = next.local_header_offset + length;
        // Gaps count against the run: 1000 bytes at 0 and 1000 more at 3000 span 4000, and 2000 *
        // 2 is not less, so both are taken; with the second at 3001 the run stops.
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
    // Counting back from the end finds the data only if the local name and extra lengths add up to
    // the recorded sum, which the next test settles.
    std::span<const std::uint8_t> data = bytes.last(data_length);
    if (name_and_extra != entry.name_and_extra_length) {
        const std::uint64_t data_offset = entry.local_header_offset + zip::kLocalHeaderLength + name_and_extra;
        if (!fits_within(data_offset, data_length, file_length_)) return false;
        // This call may overwrite the block behind `bytes`, so the header's values were copied out
        // before it.
        data = window_.bytes_at(data_offset, data_length);
        if (data.size() != data_length) return false;
    }

    const auto compressed = data.first(static_cast<std::size_t>(entry.compressed_size));
    if (!inflater_.inflate_exact(compressed, output)) return false;
    const std::uint32_t computed = WholeInflater::crc32(output);
    // After the compressed bytes comes the descriptor prefix, or nothing, and then the entry's own
    // crc32 is compared.
    return !crc32_is_compared(computed) || computed == recorded_crc32(entry, data.subspan(compressed.size()));
}

}  // namespace morv
