// Numbers in header values, parsed from the whole value text.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/result.h"
#include "header/tree.h"

namespace morv {

// An ASCII decimal digit: the only digits in header numbers and in the
// segments and positions of entry names.
inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal, optional single leading "+", at most 2^64 - 1. Errors: InvalidInteger.
Result<std::uint64_t> parse_header_unsigned(std::string_view text);

// Decimal float, correctly rounded; inf/infinity/nan in any case; overflow gives
// infinity and underflow zero of the sign. Errors: InvalidFloat.
Result<double> parse_header_float(std::string_view text);

// What gives header floats their bits in this build: "from_chars" where the
// standard library converts doubles, "fallback" for decimal_to_double.h's own
// exact conversion.
[[nodiscard]] std::string_view header_float_converter();

// The value under `key` of a Map node, parsed as above. Errors: those of
// child_value, then of the parser.
Result<std::uint64_t> child_unsigned(const HeaderNode& node, std::string_view key);
Result<double> child_float(const HeaderNode& node, std::string_view key);

}  // namespace morv
