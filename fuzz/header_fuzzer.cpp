// Arbitrary text as a header: parse it, check what the tree promises, look
// things up in it, and tear it down.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/catalogue.h"
#include "fuzz_checks.h"
#include "header/parser.h"

namespace {

// Every node of the tree, without recursion: inputs nest as deep as they like.
// Returns the number of text values.
std::size_t check_tree(const morv::HeaderNode& root) {
    std::size_t values = 0;
    std::vector<const morv::HeaderNode*> pending{&root};
    while (!pending.empty()) {
        const morv::HeaderNode* node = pending.back();
        pending.pop_back();
        if (const std::string* value = node->value()) {
            MORV_FUZZ_CHECK(value->find('\n') == std::string::npos);
            ++values;
            continue;
        }
        for (const auto& [key, child] : *node->map()) {
            MORV_FUZZ_CHECK(key.find_first_of(".=\n") == std::string::npos);
            MORV_FUZZ_CHECK(child != nullptr);
            pending.push_back(child.get());
        }
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = morv::parse_header(text);
    if (!parsed) {
        const morv::ReaderError& error = parsed.error();
        MORV_FUZZ_CHECK(error.holds<morv::InvalidHeaderLine>() || error.holds<morv::WrongVariant>());
        MORV_FUZZ_CHECK(!error.message().empty());
        return 0;
    }
    morv::HeaderTree tree = std::move(parsed).value();
    MORV_FUZZ_CHECK(tree.root().kind() == morv::NodeKind::Map);
    // Each line stores at most one value.
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    MORV_FUZZ_CHECK(check_tree(tree.root()) <= lines);

    if (auto channels = morv::list_channel_entries(tree)) {
        for (const morv::ChannelEntry& channel : *channels) {
            MORV_FUZZ_CHECK(morv::find_channel(tree, channel.name).ok());
            (void)morv::channel_units(tree, channel.name);
        }
    }
    (void)morv::grid_size(tree);

    // Moving a tree around and dropping it must free everything exactly once.
    morv::HeaderTree moved = std::move(tree);
    morv::HeaderTree replaced;
    replaced = std::move(moved);
    return 0;
}
