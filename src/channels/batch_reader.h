// Reading any curves of one channel and segment on several threads, straight
// into memory the caller gives: the way to all cores for one map.
#pragma once

#include <cstddef>
#include <span>

#include "archive/data_archive.h"
#include "channels/conversion.h"
#include "channels/curve_loop.h"
#include "errors/result.h"

namespace morv {

// Reads, checks and decodes the entries `curves` names (indices into
// `entries`, the matching entries in archive order, or kNoCurve), each into
// its row of `destination`, NaN after each curve's end, on up to `threads`
// threads (1 reads on the calling thread). The rows of distinct requests must
// not overlap.
//
// For the same request it gives get_channel_data's verdict: the error of the
// first failing entry among those asked for, in archive order, with the same
// message, and otherwise the same bits for every value. Whether the entries
// fill the grid is the caller's to judge. Threads share nothing mutable (each
// has its own buffers and decompressor, and reads the file with positioned
// reads), and none outlives the call; memory is one entry's buffers and one
// read window per thread. Rows of a failed call hold whatever was written;
// with `failed_curve`, the first of `curves` that names the failing entry is
// left there.
Status read_curves(const DataArchive& archive, std::span<const EntryLocation> entries,
                   std::span<const std::size_t> curves, const ChannelConversion& conversion,
                   const CurveSlab& destination, unsigned threads, std::size_t* failed_curve = nullptr);

}  // namespace morv
