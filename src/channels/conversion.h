// Conversion sets: the affine map from a raw sample to a unit.
#pragma once

#include <string_view>

#include "errors/result.h"
#include "header/tree.h"

namespace morv {

// x -> x * multiplier + offset: the product rounded, then the sum rounded.
struct Scaling {
    double offset = 0.0;
    double multiplier = 1.0;
};

struct ChannelConversion {
    Scaling scaling;
    std::string_view data_type;  // lcd-info.KEY.type, a view into the tree
};

Result<ChannelConversion> resolve_conversion(const HeaderTree& tree, std::string_view channel, std::string_view unit);

}  // namespace morv
