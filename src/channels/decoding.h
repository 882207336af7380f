// Decoding a channel data entry: big-endian 32-bit samples, read as the
// channel's data type and converted into its unit, then NaN to the curve's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "channels/conversion.h"

namespace morv {

// Whole 4-byte samples in an entry of `content_size` bytes; the rest of the
// last group is ignored.
inline std::size_t sample_count(std::size_t content_size) {
    return content_size / 4;
}

// Writes `content`'s samples, converted, to the start of `curve` (as many as
// fit) and NaN with the bits 0x7FF8000000000000 to the rest. A sample is an
// IEEE-754 single for the data type "float-data" exactly, a two's-complement
// integer for any other text, widened and then taken to x * multiplier +
// offset, each step rounded on its own. Returns the samples written.
std::size_t decode_curve(std::span<const std::uint8_t> content, const ChannelConversion& conversion,
                         std::span<double> curve);

}  // namespace morv
