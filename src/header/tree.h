// The parsed header: maps from key text to nodes, with texts at the leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "errors/result.h"

namespace morv {

class HeaderNode;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Keys are compared byte for byte; iteration order is unspecified.
using HeaderMap = std::unordered_map<std::string, std::unique_ptr<HeaderNode>, TextHash, std::equal_to<>>;

class HeaderNode {
public:
    HeaderNode() : content_(HeaderMap{}) {}
    explicit HeaderNode(std::string value) : content_(std::move(value)) {}
    HeaderNode(HeaderNode&&) noexcept = default;
    HeaderNode& operator=(HeaderNode&&) noexcept;
    HeaderNode(const HeaderNode&) = delete;
    HeaderNode& operator=(const HeaderNode&) = delete;
    // Tears the subtree down without recursion, so any depth is safe.
    ~HeaderNode();

    NodeKind kind() const { return content_.index() == 0 ? NodeKind::Map : NodeKind::Value; }
    const HeaderMap* map() const { return std::get_if<HeaderMap>(&content_); }
    HeaderMap* map() { return std::get_if<HeaderMap>(&content_); }
    const std::string* value() const { return std::get_if<std::string>(&content_); }

private:
    // Moves every child of this node onto the front of `pending`, leaving an
    // empty map behind.
    void detach_children(std::unique_ptr<HeaderNode>& pending) noexcept;

    std::variant<HeaderMap, std::string> content_;
    // Links nodes waiting to be freed during a teardown, so that freeing needs
    // neither recursion nor memory of its own; empty at all other times.
    std::unique_ptr<HeaderNode> next_pending_;
};

// The root of a parsed header; always a Map, possibly empty.
class HeaderTree {
public:
    HeaderTree() = default;
    const HeaderNode& root() const { return root_; }
    HeaderNode& root() { return root_; }

private:
    HeaderNode root_;
};

// The child under `key` of a Map node. Errors: WrongVariant ("map", Value) for
// a Value node; MissingKey(key) when absent.
Result<const HeaderNode*> get_child(const HeaderNode& node, std::string_view key);

// Errors: WrongVariant ("map", Value).
Result<const HeaderMap*> as_map(const HeaderNode& node);

// Errors: WrongVariant ("Value", Map).
Result<std::string_view> as_value(const HeaderNode& node);

// as_value of get_child(node, key), with the errors of either.
Result<std::string_view> child_value(const HeaderNode& node, std::string_view key);

}  // namespace morv
