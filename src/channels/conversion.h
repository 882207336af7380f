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

// Reads "offset" then "multiplier" under `node` as floats.
Result<Scaling> read_scaling(const HeaderNode& node);

// The map from raw sample to the unit of `conversion`, composed from the inside
// out along its chain of "base-calibration-slot"s down to `base_name`, where
// `encoder` applies. A chain that does not reach the base within as many steps
// as `conversions` has children fails instead of looping.
Result<Scaling> compose_to_base(const HeaderNode& conversion, const HeaderNode& conversions,
                                std::string_view base_name, Scaling encoder);

Result<ChannelConversion> resolve_conversion(const HeaderTree& tree, std::string_view channel,
                                             std::string_view unit);

}  // namespace morv
