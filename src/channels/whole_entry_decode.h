// get_channel_data's reading and decoding in one pass over the entries, each
// entry read whole.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "archive/data_archive.h"
#include "channels/conversion.h"
#include "errors/result.h"

namespace morv {

struct DecodedChannel;  // channels/samples.h

// Decodes each entry right after inflating it, while its bytes are still in
// the cache, into a sample buffer laid out from the recorded sizes: those are
// the true sizes once every entry has been read, since reading checks them.
// The result, and the error when an entry fails, are those of reading every
// entry first and decoding afterwards. nullopt when this way does not apply
// (recorded sizes that cannot be right, memory that cannot be had): the caller
// then goes that other way.
std::optional<Result<DecodedChannel>> read_and_decode_whole_entries(const DataArchive& archive,
                                                                      std::span<const EntryLocation> entries,
                                                                      const ChannelConversion& conversion);

}  // namespace morv
