// Channel data entries: selection by name suffix, and decoding of big-endian
// 32-bit samples into converted float64 curves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/data_archive.h"
#include "channels/catalogue.h"
#include "channels/conversion.h"
#include "channels/sample_buffer.h"
#include "header/tree.h"
#include "errors/result.h"

namespace morv {

// "/" + segment in decimal + "/channels/" + name + ".dat".
std::string channel_data_suffix(std::uint8_t segment, std::string_view name);

// Every entry whose raw name ends with `suffix`, in directory order. Needs
// exclusive use of `archive`.
Result<std::vector<EntryLocation>> find_channel_entries(DataArchive& archive, std::string_view suffix);

// The contents of the entries, each read by read_entry_in_chunks, in order.
Result<std::vector<std::vector<std::uint8_t>>> read_channel_entries(const DataArchive& archive,
                                                                    std::span<const EntryLocation> entries);

// Number of whole 4-byte samples in one entry's content.
inline std::size_t sample_count(std::size_t content_size) {
    return content_size / 4;
}
inline std::size_t sample_count(std::span<const std::uint8_t> content) {
    return sample_count(content.size());
}

// The values of `curves` curves padded to `curve_length` samples each, or
// nullopt when that count overflows.
std::optional<std::size_t> padded_capacity(std::size_t curves, std::size_t curve_length);

// Writes the converted whole samples of `content` to `into`, which has room
// for sample_count(content) values, and returns their number.
std::size_t convert_curve(std::span<const std::uint8_t> content, std::string_view data_type, Scaling scaling,
                          double* into);

// Writes NaN (0x7FF8000000000000) to curve[from] up to curve[to - 1].
void fill_curve(double* curve, std::size_t from, std::size_t to);

// Appends exactly n values: the converted samples, then NaN (0x7FF8000000000000).
void decode_curve(std::span<const std::uint8_t> content, std::string_view data_type,
                  Scaling scaling, std::size_t n, SampleBuffer& buffer);

// Everything of get_channel_data below Python, in its order: resolve the
// conversion, read the matching entries, decode them, read the grid. The caller
// shapes `samples` into (grid.ilength, grid.jlength, curve_length).
struct ChannelData {
    SampleBuffer samples;
    std::size_t curve_length = 0;
    GridSize grid;
};

Result<ChannelData> read_channel_data(DataArchive& archive, const HeaderTree& tree,
                                      std::string_view name, std::uint8_t segment,
                                      std::string_view unit);

}  // namespace morv
