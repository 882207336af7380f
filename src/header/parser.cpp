#include "header/parser.h"

#include <memory>
#include <string>

namespace morv {

namespace {

constexpr std::string_view kMissingEquals = "missing '='";

// The child map under `segment`, made when absent.
Result<HeaderNode*> enter_map(HeaderNode& current, std::string_view segment) {
    HeaderMap& children = *current.map();
    auto found = children.find(segment);
    if (found == children.end()) {
        found = children.emplace(std::string(segment), std::make_unique<HeaderNode>()).first;
    }
    HeaderNode& child = *found->second;
    if (child.map() == nullptr) return wrong_variant_expected_map();
    return &child;
}

void store_value(HeaderNode& current, std::string_view segment, std::string_view value) {
    HeaderMap& children = *current.map();
    auto found = children.find(segment);
    if (found == children.end()) {
        children.emplace(std::string(segment), std::make_unique<HeaderNode>(std::string(value)));
    } else {
        // Replaces a whole subtree too; the node frees it without recursion.
        *found->second = HeaderNode(std::string(value));
    }
}

Status store_line(HeaderNode& root, std::string_view line) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return InvalidHeaderLine{std::string(line), std::string(kMissingEquals)};
    }
    std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);

    HeaderNode* current = &root;
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.')) {
        MORV_ASSIGN_OR_RETURN(current, enter_map(*current, key.substr(0, dot)));
        key.remove_prefix(dot + 1);
    }
    store_value(*current, key, value);
    return {};
}

}  // namespace

Result<HeaderTree> parse_header(std::string_view text) {
    HeaderTree tree;
    // The piece after the last line feed is never a line. Later lines are
    // stored first so that the earliest occurrence of a key overwrites them.
    std::size_t end = text.rfind('\n');
    while (end != std::string_view::npos) {
        const std::size_t previous = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = previous == std::string_view::npos ? 0 : previous + 1;
        const std::string_view line = text.substr(start, end - start);
        if (line.empty() || line.front() != '#') {
            MORV_TRY(store_line(tree.root(), line));
        }
        end = previous;
    }
    return tree;
}

}  // namespace morv
