#include "archive/entry_reader.h"

#include <algorithm>

#include "archive/chunked_entry_reader.h"
#include "archive/records.h"

namespace morv {

bool recorded_size_is_plausible(const EntryLocation& entry, std::uint64_t file_length) {
    return entry.compressed_size <= file_length && entry.uncompressed_size <= kLargestWholeEntry &&
           entry.uncompressed_size <= zip::largest_inflated_size(entry.compressed_size);
}

bool recorded_size_can_be_true(const EntryLocation& entry, std::uint64_t file_length) {
    return entry.uncompressed_size <= zip::largest_inflated_size(std::min(entry.compressed_size, file_length));
}

EntryReader::EntryReader(const DataArchive& archive) : archive_(archive), whole_(archive) {}

Result<std::span<const std::uint8_t>> EntryReader::read(const EntryLocation& entry,
                                                        std::span<const EntryLocation> following) {
    chunked_ = {};
    if (whole_.can_read(entry)) {
        const auto size = static_cast<std::size_t>(entry.uncompressed_size);
        if (std::uint8_t* const room = output_.room(size)) {
            const std::span<std::uint8_t> output(room, size);
            if (whole_.read(entry, output, following)) return std::span<const std::uint8_t>(output);
        }
    }
    // Read whole or not, a failing entry is reported by the chunked reader
    // alone: it is the one that every build and every path share.
    MORV_ASSIGN_OR_RETURN(chunked_, read_entry_in_chunks(archive_, entry));
    return std::span<const std::uint8_t>(chunked_);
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
