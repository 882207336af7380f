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

Result<std::uint64_t> read_count(const HeaderNode& grid, std::string_view key) {
    MORV_ASSIGN_OR_RETURN(const HeaderNode* node, get_child(grid, key));
    MORV_ASSIGN_OR_RETURN(std::string_view text, as_value(*node));
    return parse_header_unsigned(text);
}

}  // namespace

Result<std::vector<ChannelEntry>> list_channel_entries(const HeaderTree& tree) {
    MORV_ASSIGN_OR_RETURN(const HeaderNode* lcd_info, get_child(tree.root(), "lcd-info"));
    MORV_ASSIGN_OR_RETURN(const HeaderMap* channels, as_map(*lcd_info));
    std::vector<ChannelEntry> entries;
    entries.reserve(channels->size());
    for (const auto& [key, entry] : *channels) {
        MORV_ASSIGN_OR_RETURN(const HeaderNode* name_node, walk(*entry, {"channel", "name"}));
        MORV_ASSIGN_OR_RETURN(std::string_view name, as_value(*name_node));
        entries.push_back(ChannelEntry{key, name});
    }
    return entries;
}

std::optional<std::string_view> find_channel_key(const std::vector<ChannelEntry>& entries,
                                                 std::string_view name) {
    for (const ChannelEntry& entry : entries) {
        if (entry.name == name) return entry.lcd_key;
    }
    return std::nullopt;
}

Result<std::vector<std::string_view>> channel_units(const HeaderTree& tree, std::string_view name) {
    MORV_ASSIGN_OR_RETURN(const std::vector<ChannelEntry> entries, list_channel_entries(tree));
    const std::optional<std::string_view> key = find_channel_key(entries, name);
    if (!key) return NoSuchChannel{std::string(name)};
    MORV_ASSIGN_OR_RETURN(const HeaderNode* conversion,
                          walk(tree.root(), {"lcd-info", *key, "conversion-set", "conversion"}));
    MORV_ASSIGN_OR_RETURN(const HeaderMap* units, as_map(*conversion));
    std::vector<std::string_view> names;
    names.reserve(units->size());
    for (const auto& unit : *units) names.push_back(unit.first);
    return names;
}

Result<GridSize> grid_size(const HeaderTree& tree) {
    MORV_ASSIGN_OR_RETURN(const HeaderNode* grid,
                          walk(tree.root(), {"quantitative-imaging-map", "position-pattern", "grid"}));
    MORV_ASSIGN_OR_RETURN(const std::uint64_t ilength, read_count(*grid, "ilength"));
    MORV_ASSIGN_OR_RETURN(const std::uint64_t jlength, read_count(*grid, "jlength"));
    return GridSize{ilength, jlength};
}

}  // namespace morv
