#include "header/tree.h"

namespace morv {

void HeaderNode::detach_children(std::unique_ptr<HeaderNode>& pending) noexcept {
    HeaderMap* children = map();
    if (children == nullptr) return;
    for (auto& entry : *children) {
        if (!entry.second) continue;
        entry.second->next_pending_ = std::move(pending);
        pending = std::move(entry.second);
    }
    // Every child pointer is empty now, so this frees only keys and buckets.
    children->clear();
}

HeaderNode::~HeaderNode() {
    std::unique_ptr<HeaderNode> pending;
    detach_children(pending);
    while (pending) {
        std::unique_ptr<HeaderNode> node = std::move(pending);
        pending = std::move(node->next_pending_);
        node->detach_children(pending);
        // `node` now has no children and no link: freeing it cannot recurse.
    }
}

HeaderNode& HeaderNode::operator=(HeaderNode&& other) noexcept {
    if (this == &other) return *this;
    // `other` may live inside this node's subtree, so take its content before
    // the old subtree goes.
    HeaderNode old(std::move(*this));
    content_ = std::move(other.content_);
    return *this;
}

Result<const HeaderNode*> get_child(const HeaderNode& node, std::string_view key) {
    const HeaderMap* children = node.map();
    if (children == nullptr) return wrong_variant_expected_map();
    auto found = children->find(key);
    if (found == children->end()) return missing_key(key);
    return static_cast<const HeaderNode*>(found->second.get());
}

Result<const HeaderMap*> as_map(const HeaderNode& node) {
    const HeaderMap* children = node.map();
    if (children == nullptr) return wrong_variant_expected_map();
    return children;
}

Result<std::string_view> as_value(const HeaderNode& node) {
    const std::string* text = node.value();
    if (text == nullptr) return wrong_variant_expected_value();
    return std::string_view(*text);
}

Result<std::string_view> child_value(const HeaderNode& node, std::string_view key) {
    MORV_ASSIGN_OR_RETURN(const HeaderNode* child, get_child(node, key));
    return as_value(*child);
}

}  // namespace morv
