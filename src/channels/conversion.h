// Conversion sets: the affine map from a raw sample to a unit.
#pragma once

#include <optional>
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

// The encoder scaling of a channel's lcd-info entry (encoder.scaling.offset and
// .multiplier), or none where either is missing or does not parse: then the
// channel converts as if its encoder were the identity.
std::optional<Scaling> encoder_scaling(const HeaderNode& entry);

Result<ChannelConversion> resolve_conversion(const HeaderTree& tree, std::string_view channel, std::string_view unit);

}  // namespace morv
