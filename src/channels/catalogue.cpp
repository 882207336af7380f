/*
 * Looks up channels, their units and the map's grid size by stepping through the parsed header
 * tree. Each lookup stops at the first step that fails and hands that error up. Channel lookups go
 * through list_channel_entries, and the names and nodes they give point into the tree, which must
 * outlive them.
 */
#include "channels/catalogue.h"

#include "header/numbers.h"

namespace morv {

namespace {

// Follows `keys` one child at a time from `node`; the first failing step decides.
Result<const HeaderNode*> walk(const HeaderNode& node, std::initializer_list<std::string_view> keys) {
    const HeaderNode* current = &node;
    for (std::string_view key : keys) {
        MORV_ASSIGN_OR_RETURN(current, get_child(*current, key));
    }
    return current;
}

}  // namespace

// One child that lacks a channel name fails the whole list; a catalogue without children gives an
// empty one.
Result<std::vector<ChannelEntry>> list_channel_entries(const HeaderTree& tree) {
    MORV_ASSIGN_OR_RETURN(const HeaderNode* lcd_info, get_child(tree.root(), "lcd-info"));
    MORV_ASSIGN_OR_RETURN(const HeaderMap* channels, as_map(*lcd_info));
    std::vector<ChannelEntry> entries;
    entries.reserve(channels->size());
    for (const auto& [key, entry] : *channels) {
        MORV_ASSIGN_OR_RETURN(const HeaderNode* channel, get_child(*entry, "channel"));
        MORV_ASSIGN_OR_RETURN(const std::string_view name, child_value(*channel, "name"));
        entries.push_back(ChannelEntry{key, name, entry.get()});
    }
    return entries;
}

// The whole catalogue is listed first, so a malformed entry fails the lookup even when an earlier
// one bears the name. Where two entries share a name, the first is taken.
Result<const HeaderNode*> find_channel(const HeaderTree& tree, std::string_view name) {
    MORV_ASSIGN_OR_RETURN(const std::vector<ChannelEntry> entries, list_channel_entries(tree));
    for (const ChannelEntry& entry : entries) {
        if (entry.name == name) return entry.node;
    }
    return NoSuchChannel{std::string(name)};
}

// Just the keys are collected; the nodes under them are not looked into, so a malformed unit is
// still listed.
Result<std::vector<std::string_view>> channel_units(const HeaderTree& tree, std::string_view name) {
    MORV_ASSIGN_OR_RETURN(const HeaderNode* channel, find_channel(tree, name));
    MORV_ASSIGN_OR_RETURN(const HeaderNode* conversion, walk(*channel, {"conversion-set", "conversion"}));
    MORV_ASSIGN_OR_RETURN(const HeaderMap* units, as_map(*conversion));
    std::vector<std::string_view> names;
    names.reserve(units->size());
    for (const auto& unit : *units) names.push_back(unit.first);
    return names;
}

Result<GridSize> grid_size(const HeaderTree& tree) {
    MORV_ASSIGN_OR_RETURN(const HeaderNode* grid,
                          walk(tree.root(), {"quantitative-imaging-map", "position-pattern", "grid"}));
    MORV_ASSIGN_OR_RETURN(const std::uint64_t ilength, child_unsigned(*grid, "ilength"));
    MORV_ASSIGN_OR_RETURN(const std::uint64_t jlength, child_unsigned(*grid, "jlength"));
    return GridSize{ilength, jlength};
}

}  // namespace morv
