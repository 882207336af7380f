#include "channels/conversion.h"

#include <string>
#include <vector>

#include "channels/catalogue.h"
#include "header/numbers.h"

namespace morv {

namespace {

Result<double> read_scaling_part(const HeaderNode& conversion, std::string_view key) {
    MORV_ASSIGN_OR_RETURN(const HeaderNode* scaling, get_child(conversion, "scaling"));
    return child_float(*scaling, key);
}

// `outer` applied after `inner`, each operation rounded on its own.
Scaling compose(Scaling outer, Scaling inner) {
    const double shifted = outer.multiplier * inner.offset;
    return Scaling{outer.offset + shifted, outer.multiplier * inner.multiplier};
}

std::string_view unit_of(const HeaderNode& conversion, const HeaderMap* conversions) {
    if (conversions == nullptr) return {};
    for (const auto& [unit, node] : *conversions) {
        if (node.get() == &conversion) return unit;
    }
    return {};
}

// Reads "offset" then "multiplier" under `node` as floats.
Result<Scaling> read_scaling(const HeaderNode& node) {
    MORV_ASSIGN_OR_RETURN(const double offset, child_float(node, "offset"));
    MORV_ASSIGN_OR_RETURN(const double multiplier, child_float(node, "multiplier"));
    return Scaling{offset, multiplier};
}

// The map from raw sample to the unit of `conversion`, composed from the inside
// out along its chain of "base-calibration-slot"s down to `base_name`, where
// `encoder` applies. A chain that does not reach the base within as many steps
// as `conversions` has children fails instead of looping.
Result<Scaling> compose_to_base(const HeaderNode& conversion, const HeaderNode& conversions, std::string_view base_name,
                                Scaling encoder) {
    const HeaderMap* slots = conversions.map();
    // Each conversion of a chain that ends is visited once, so a longer walk
    // has met a conversion twice and would never end.
    const std::size_t step_limit = slots == nullptr ? 1 : slots->size();

    // The steps from the requested unit towards the base, outermost first.
    std::vector<Scaling> steps;
    const HeaderNode* current = &conversion;
    while (true) {
        MORV_ASSIGN_OR_RETURN(const HeaderNode* slot_node, get_child(*current, "base-calibration-slot"));
        MORV_ASSIGN_OR_RETURN(const double offset, read_scaling_part(*current, "offset"));
        MORV_ASSIGN_OR_RETURN(const double multiplier, read_scaling_part(*current, "multiplier"));
        MORV_ASSIGN_OR_RETURN(const std::string_view slot, as_value(*slot_node));
        steps.push_back(Scaling{offset, multiplier});
        if (slot == base_name) break;
        MORV_ASSIGN_OR_RETURN(current, get_child(conversions, slot));
        if (steps.size() >= step_limit) {
            return conversion_chain_without_end(unit_of(conversion, slots), base_name);
        }
    }

    Scaling composed = encoder;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        composed = compose(*step, composed);
    }
    return composed;
}

}  // namespace

std::optional<Scaling> encoder_scaling(const HeaderNode& entry) {
    auto encoder = get_child(entry, "encoder");
    if (!encoder) return std::nullopt;
    auto scaling_node = get_child(**encoder, "scaling");
    if (!scaling_node) return std::nullopt;
    auto scaling = read_scaling(**scaling_node);
    if (!scaling) return std::nullopt;
    return *scaling;
}

Result<ChannelConversion> resolve_conversion(const HeaderTree& tree, std::string_view channel, std::string_view unit) {
    MORV_ASSIGN_OR_RETURN(const HeaderNode* entry, find_channel(tree, channel));
    MORV_ASSIGN_OR_RETURN(const std::string_view data_type, child_value(*entry, "type"));

    // An encoder scaling that cannot be read whole is not used at all.
    const Scaling encoder = encoder_scaling(*entry).value_or(Scaling{});

    MORV_ASSIGN_OR_RETURN(const HeaderNode* conversion_set, get_child(*entry, "conversion-set"));
    MORV_ASSIGN_OR_RETURN(const HeaderNode* conversions_node, get_child(*conversion_set, "conversions"));
    MORV_ASSIGN_OR_RETURN(const std::string_view base_name, child_value(*conversions_node, "base"));
    if (unit == base_name) return ChannelConversion{encoder, data_type};

    MORV_ASSIGN_OR_RETURN(const HeaderNode* conversions, get_child(*conversion_set, "conversion"));
    MORV_ASSIGN_OR_RETURN(const HeaderNode* target, get_child(*conversions, unit));
    MORV_ASSIGN_OR_RETURN(const Scaling scaling, compose_to_base(*target, *conversions, base_name, encoder));
    return ChannelConversion{scaling, data_type};
}

}  // namespace morv
