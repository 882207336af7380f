/*
 * Gathers from the header tree what it says of each channel. describe_channels lists the catalogue
 * entries and hands the first of each name to facts_of, which looks the parts up through text_at
 * and the conversion code. A part that cannot be read leaves its field empty instead of failing
 * the call, so the one error a caller sees is that of the listing.
 */
#include "channels/channel_facts.h"

#include <algorithm>
#include <initializer_list>

#include "channels/catalogue.h"

namespace morv {

namespace {

// The text under `keys` from `node`, or none where a key is missing or a
// node is of the other kind.
std::optional<std::string_view> text_at(const HeaderNode& node, std::initializer_list<std::string_view> keys) {
    const HeaderNode* current = &node;
    for (std::string_view key : keys) {
        auto child = get_child(*current, key);
        if (!child) return std::nullopt;
        current = *child;
    }
    auto text = as_value(*current);
    if (!text) return std::nullopt;
    return *text;
}

ChannelFacts facts_of(const HeaderTree& tree, const ChannelEntry& channel) {
    const HeaderNode& entry = *channel.node;
    ChannelFacts facts;
    facts.name = channel.name;
    facts.data_type = text_at(entry, {"type"});
    facts.base_unit = text_at(entry, {"conversion-set", "conversions", "base"});
    if (auto units = channel_units(tree, channel.name)) facts.units = std::move(*units);
    facts.encoder = encoder_scaling(entry);
    // Symbols are paired with a unit name, so without a base unit the encoder's symbol has nothing
    // to stand under.
    if (facts.base_unit) {
        if (auto symbol = text_at(entry, {"encoder", "scaling", "unit", "unit"})) {
            facts.symbols.emplace_back(*facts.base_unit, *symbol);
        }
    }
    // An empty optional equals no string, so without a base unit nothing is skipped here.
    for (std::string_view unit : facts.units) {
        // Asking for the base unit gives the encoder's scaling, whatever
        // "conversion" holds under its name.
        if (unit == facts.base_unit) continue;
        if (auto symbol = text_at(entry, {"conversion-set", "conversion", unit, "scaling", "unit", "unit"})) {
            facts.symbols.emplace_back(unit, *symbol);
        }
    }
    return facts;
}

}  // namespace

Result<std::vector<ChannelFacts>> describe_channels(const HeaderTree& tree) {
    MORV_ASSIGN_OR_RETURN(const std::vector<ChannelEntry> entries, list_channel_entries(tree));
    std::vector<ChannelFacts> channels;
    for (const ChannelEntry& entry : entries) {
        // Later entries of a name already described are dropped: names A, B, A give A, B, with the
        // facts of the first A.
        const bool seen = std::any_of(channels.begin(), channels.end(),
                                      [&](const ChannelFacts& facts) { return facts.name == entry.name; });
        if (!seen) channels.push_back(facts_of(tree, entry));
    }
    return channels;
}

}  // namespace morv
