// The channel catalogue under "lcd-info" and the map's grid size.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "header/tree.h"

namespace morv {

// Views into the header tree; valid while the tree is.
struct ChannelEntry {
    std::string_view lcd_key;
    std::string_view name;
    const HeaderNode* node = nullptr;  // lcd-info.KEY
};

struct GridSize {
    std::uint64_t ilength = 0;
    std::uint64_t jlength = 0;
};

// One entry per child of "lcd-info", in the map's iteration order.
Result<std::vector<ChannelEntry>> list_channel_entries(const HeaderTree& tree);

// lcd-info.KEY of the first entry named exactly `name`. Errors: those of
// list_channel_entries, then NoSuchChannel.
Result<const HeaderNode*> find_channel(const HeaderTree& tree, std::string_view name);

// The children of lcd-info.KEY.conversion-set.conversion for the named channel.
Result<std::vector<std::string_view>> channel_units(const HeaderTree& tree, std::string_view name);

// quantitative-imaging-map.position-pattern.grid.{ilength,jlength}.
Result<GridSize> grid_size(const HeaderTree& tree);

}  // namespace morv
