// The reference way of reading an entry: its compressed bytes inflated in
// chunks, so that no entry is ever held whole before it is inflated. Every
// failure of reading an entry is reported the way this reader reports it.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/chunked_inflate.h"
#include "archive/data_archive.h"
#include "errors/result.h"

namespace morv {

// Reads one entry: local header, raw inflate in chunks, size and CRC-32
// checks. Uses positioned reads only. With InflatedBytes::Counted the checks
// are made but the bytes are not kept (the result is empty). Errors: Archive
// (local header), Io (data).
Result<std::vector<std::uint8_t>> read_entry_in_chunks(const DataArchive& archive, const EntryLocation& entry,
                                                       InflatedBytes kept = InflatedBytes::Kept);

}  // namespace morv
