// Arbitrary header text, optionally followed by a NUL byte and a unit name:
// resolve the conversion of every channel into every unit it lists, its base
// slot and the given name, and decode a curve with each result.
#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "channels/catalogue.h"
#include "channels/conversion.h"
#include "channels/decoding.h"
#include "fuzz_checks.h"
#include "header/parser.h"

namespace {

constexpr std::uint64_t kFillBits = 0x7FF8000000000000;

// Decodes `content` into a curve one longer than it holds and checks its shape:
// exactly n values, the last of them the fill NaN.
void decode_one(std::span<const std::uint8_t> content, const morv::ChannelConversion& conversion) {
    const std::size_t n = morv::sample_count(content.size()) + 1;
    std::vector<double> curve(n);
    MORV_FUZZ_CHECK(morv::decode_curve(content, conversion, curve) == n - 1);
    MORV_FUZZ_CHECK(std::bit_cast<std::uint64_t>(curve[n - 1]) == kFillBits);
}

void resolve_and_decode(const morv::HeaderTree& tree, std::string_view channel, std::string_view unit,
                        std::span<const std::uint8_t> content) {
    auto conversion = morv::resolve_conversion(tree, channel, unit);
    if (!conversion) {
        MORV_FUZZ_CHECK(!conversion.error().message().empty());
        return;
    }
    decode_one(content, *conversion);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t separator = input.find('\0');
    const std::string_view text = input.substr(0, separator);
    const std::string_view asked =
        separator == std::string_view::npos ? std::string_view() : input.substr(separator + 1);
    // The input's own bytes serve as samples: any 32-bit word is a valid sample.
    const std::span<const std::uint8_t> content(data, std::min<std::size_t>(size, 64));

    auto tree = morv::parse_header(text);
    if (!tree) return 0;
    auto channels = morv::list_channel_entries(*tree);
    if (!channels) return 0;
    for (const morv::ChannelEntry& channel : *channels) {
        std::vector<std::string_view> units{asked, "nominal", channel.name};
        if (auto listed = morv::channel_units(*tree, channel.name)) {
            units.insert(units.end(), listed->begin(), listed->end());
        }
        for (std::string_view unit : units) resolve_and_decode(*tree, channel.name, unit, content);
    }
    (void)morv::grid_size(*tree);
    return 0;
}
