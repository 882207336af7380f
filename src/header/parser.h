#pragma once

#include <string_view>

#include "errors/result.h"
#include "header/tree.h"

namespace morv {

// Builds the tree from the joined header text. Lines are handled from the last
// to the first, so the first occurrence of a key wins.
// Errors: InvalidHeaderLine, WrongVariant.
Result<HeaderTree> parse_header(std::string_view text);

}  // namespace morv
