// The batch reader against reading the same curves one after another.
#pragma once

#include <cstdint>
#include <string_view>

#include "data_file/loading.h"

namespace morv::fuzz {

// Reads a few random selections of the entries of (segment, channel) in `unit`
// with read_curves, on 1 to 3 threads and into rows of random widths, and
// checks each against the entries read in chunks one by one in archive order:
// the same message of the first failing entry asked for, or the same bits in
// every row. A disagreement aborts.
void check_batch_reads(LoadedDataFile& loaded, std::string_view channel, std::uint8_t segment, std::string_view unit,
                       std::uint64_t seed);

}  // namespace morv::fuzz
