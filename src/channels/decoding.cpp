/*
 * Turns the big-endian 32-bit words of one curve into scaled doubles, with the reading of a word
 * chosen once per curve from the data type and the rest of the output filled with NaN.
 */
#include "channels/decoding.h"

#include <algorithm>
#include <bit>
#include <string_view>

namespace morv {

namespace {

constexpr std::uint64_t kFillBits = 0x7FF8000000000000;
constexpr std::string_view kFloatDataType = "float-data";

std::uint32_t big_endian_word(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// Both data types share one loop; `to_double` is chosen once per curve.
template <typename ToDouble>
void convert_samples(const std::uint8_t* bytes, std::size_t count, Scaling scaling, double* into, ToDouble to_double) {
    const double multiplier = scaling.multiplier;
    const double offset = scaling.offset;
    for (std::size_t k = 0; k < count; ++k) {
        // Scaling promises two roundings, so product and sum are separate steps; a fused
        // multiply-add would round once and could differ in the last bit. A sample of 3 with
        // multiplier 2 and offset 0.5 gives 6.5.
        const double product = to_double(big_endian_word(bytes + 4 * k)) * multiplier;
        into[k] = product + offset;
    }
}

}  // namespace

std::size_t decode_curve(std::span<const std::uint8_t> content, const ChannelConversion& conversion,
                         std::span<double> curve) {
    // Empty content gives a count of 0, so the whole span becomes NaN.
    const std::size_t count = std::min(sample_count(content.size()), curve.size());
    if (conversion.data_type == kFloatDataType) {
        convert_samples(content.data(), count, conversion.scaling, curve.data(),
                        [](std::uint32_t word) { return static_cast<double>(std::bit_cast<float>(word)); });
    } else {
        // Every data type other than float-data is taken as signed integers: the word 0xFFFFFFFF
        // gives -1.
        convert_samples(content.data(), count, conversion.scaling, curve.data(),
                        [](std::uint32_t word) { return static_cast<double>(static_cast<std::int32_t>(word)); });
    }
    std::fill(curve.begin() + static_cast<std::ptrdiff_t>(count), curve.end(), std::bit_cast<double>(kFillBits));
    return count;
}

}  // namespace morv
