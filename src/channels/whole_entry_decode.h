// get_channel_data's reading and decoding in one pass over the entries, each
// entry read whole.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "archive/data_archive.h"
#include "channels/conversion.h"
#include "channels/sample_buffer.h"
#include "errors/result.h"

namespace morv {

// The samples of all curves, each curve_length values long.
struct DecodedChannel {
    SampleBuffer samples;
    std::size_t curve_length = 0;
};

// The channel decoded from whole entries, or nothing when this way steps
// aside (recorded sizes that cannot be right, memory that cannot be had): the
// caller then reads every entry in chunks first and decodes afterwards.
using WholeEntryChannel = std::optional<DecodedChannel>;

// Decodes each entry right after inflating it, while its bytes are still in
// the cache, into a sample buffer laid out from the recorded sizes: those are
// the true sizes once every entry has been read, since reading checks them.
// The result, and the error when an entry fails, are those of reading every
// entry first and decoding afterwards.
Result<WholeEntryChannel> read_and_decode_whole_entries(const DataArchive& archive,
                                                        std::span<const EntryLocation> entries,
                                                        const ChannelConversion& conversion);

}  // namespace morv
