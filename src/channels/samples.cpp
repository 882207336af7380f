#include "channels/samples.h"

#include "archive/chunked_entry_reader.h"
#include "channels/whole_entry_decode.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace morv {

namespace {

constexpr std::uint64_t kFillBits = 0x7FF8000000000000;
constexpr std::string_view kFloatDataType = "float-data";

std::uint32_t big_endian_word(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool ends_with(std::span<const std::uint8_t> name, std::string_view suffix) {
    return name.size() >= suffix.size() &&
           std::memcmp(name.data() + (name.size() - suffix.size()), suffix.data(), suffix.size()) == 0;
}

// Both decoders share one loop shape; `to_double` is chosen once per curve.
template <typename ToDouble>
void convert_samples(const std::uint8_t* bytes, std::size_t count, Scaling scaling, double* into,
                     ToDouble to_double) {
    const double multiplier = scaling.multiplier;
    const double offset = scaling.offset;
    for (std::size_t k = 0; k < count; ++k) {
        const double product = to_double(big_endian_word(bytes + 4 * k)) * multiplier;
        into[k] = product + offset;
    }
}

}  // namespace

std::string channel_data_suffix(std::uint8_t segment, std::string_view name) {
    std::string suffix = "/";
    suffix += std::to_string(unsigned{segment});
    suffix += "/channels/";
    suffix += name;
    suffix += ".dat";
    return suffix;
}

Result<std::vector<EntryLocation>> find_channel_entries(DataArchive& archive, std::string_view suffix) {
    const NameTest matches = [suffix](std::span<const std::uint8_t> raw_name) {
        return ends_with(raw_name, suffix);
    };
    return find_entries(archive, matches);
}

Result<std::vector<std::vector<std::uint8_t>>> read_channel_entries(const DataArchive& archive,
                                                                    std::span<const EntryLocation> entries) {
    std::vector<std::vector<std::uint8_t>> contents;
    contents.reserve(entries.size());
    for (const EntryLocation& location : entries) {
        MORV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> content, read_entry_in_chunks(archive, location));
        contents.push_back(std::move(content));
    }
    return contents;
}

std::optional<std::size_t> padded_capacity(std::size_t curves, std::size_t curve_length) {
    if (curve_length != 0 && curves > std::numeric_limits<std::size_t>::max() / curve_length) return std::nullopt;
    return curves * curve_length;
}

std::size_t convert_curve(std::span<const std::uint8_t> content, std::string_view data_type, Scaling scaling,
                          double* into) {
    const std::size_t count = sample_count(content);
    if (data_type == kFloatDataType) {
        convert_samples(content.data(), count, scaling, into, [](std::uint32_t word) {
            return static_cast<double>(std::bit_cast<float>(word));
        });
    } else {
        convert_samples(content.data(), count, scaling, into, [](std::uint32_t word) {
            return static_cast<double>(static_cast<std::int32_t>(word));
        });
    }
    return count;
}

void fill_curve(double* curve, std::size_t from, std::size_t to) {
    std::fill(curve + from, curve + to, std::bit_cast<double>(kFillBits));
}

void decode_curve(std::span<const std::uint8_t> content, std::string_view data_type,
                  Scaling scaling, std::size_t n, SampleBuffer& buffer) {
    double* curve = buffer.data() + buffer.size();
    const std::size_t count = convert_curve(content.first(std::min(sample_count(content), n) * 4), data_type,
                                            scaling, curve);
    fill_curve(curve, count, n);
    buffer.set_size_unchecked(buffer.size() + n);
}

Result<ChannelData> read_channel_data(DataArchive& archive, const HeaderTree& tree,
                                      std::string_view name, std::uint8_t segment,
                                      std::string_view unit) {
    MORV_ASSIGN_OR_RETURN(const ChannelConversion conversion, resolve_conversion(tree, name, unit));
    const std::string suffix = channel_data_suffix(segment, name);
    MORV_ASSIGN_OR_RETURN(const std::vector<EntryLocation> locations, find_channel_entries(archive, suffix));
    MORV_ASSIGN_OR_RETURN(WholeEntryChannel whole, read_and_decode_whole_entries(archive, locations, conversion));
    if (whole.has_value()) {
        MORV_ASSIGN_OR_RETURN(const GridSize grid, grid_size(tree));
        return ChannelData{std::move(whole->samples), whole->curve_length, grid};
    }

    MORV_ASSIGN_OR_RETURN(const auto contents, read_channel_entries(archive, locations));

    std::size_t curve_length = 0;
    for (const auto& content : contents) curve_length = std::max(curve_length, sample_count(content));
    const std::optional<std::size_t> capacity = padded_capacity(contents.size(), curve_length);
    if (!capacity) throw std::bad_alloc();
    SampleBuffer samples(*capacity);
    for (const auto& content : contents) {
        decode_curve(content, conversion.data_type, conversion.scaling, curve_length, samples);
    }

    MORV_ASSIGN_OR_RETURN(const GridSize grid, grid_size(tree));
    return ChannelData{std::move(samples), curve_length, grid};
}

}  // namespace morv
