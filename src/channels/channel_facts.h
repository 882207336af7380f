// What a file's header says of its channels, for describing the file: the
// parts that the catalogue and the conversion code read, each as they read it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/conversion.h"
#include "errors/result.h"
#include "header/tree.h"

namespace morv {

// Views into the header tree; valid while the tree is.
struct ChannelFacts {
    std::string_view name;
    std::optional<std::string_view> data_type;  // lcd-info.KEY.type
    std::optional<std::string_view> base_unit;  // conversion-set.conversions.base
    // channel_units: the children of conversion-set.conversion, in the map's
    // order; none where channel_units fails.
    std::vector<std::string_view> units;
    std::optional<Scaling> encoder;  // encoder_scaling
    // (unit, symbol): the "unit.unit" that stands beside the scaling that
    // converts into the unit (the encoder's for the base unit), where given.
    std::vector<std::pair<std::string_view, std::string_view>> symbols;
};

// One for each distinct channel name, from the catalogue entry that every
// lookup of the name answers for (the first), in the catalogue's order.
// Errors: those of list_channel_entries (then no channel can be read at all).
Result<std::vector<ChannelFacts>> describe_channels(const HeaderTree& tree);

}  // namespace morv
