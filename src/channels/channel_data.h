// One channel of one segment read into float64 curves: get_channel_data below
// Python.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/data_archive.h"
#include "channels/catalogue.h"
#include "channels/entry_names.h"
#include "channels/sample_buffer.h"
#include "errors/result.h"
#include "header/tree.h"

namespace morv {

// Every entry whose raw name ends with `suffix`, in directory order. Needs
// exclusive use of `archive`.
Result<std::vector<EntryLocation>> find_channel_entries(DataArchive& archive, std::string_view suffix);

// The curves one after another, each curve_length values long, in the order
// of the entries; the caller shapes them into (grid.ilength, grid.jlength,
// curve_length).
struct ChannelData {
    SampleBuffer samples;
    std::size_t curve_length = 0;
    GridSize grid;
};

// In this order, the first failure ending it: resolve the conversion, find the
// matching entries, read and decode every one of them (the longest sets the
// curve length, shorter ones end in NaN), read the grid. Needs exclusive use
// of `archive`.
Result<ChannelData> read_channel_data(DataArchive& archive, const HeaderTree& tree, std::string_view name,
                                      std::uint8_t segment, std::string_view unit);

}  // namespace morv
