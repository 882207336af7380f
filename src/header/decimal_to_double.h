// An exact conversion of a decimal to the nearest double, for standard
// libraries whose std::from_chars has no overload for double.
#pragma once

#include <cstdint>
#include <string_view>

namespace morv {

// The double nearest to the decimal d1.d2d3...dn x 10^exponent, where `digits`
// are d1...dn, ASCII digits of which the first is not '0'. Ties go to the even
// mantissa; a value that rounds beyond the largest double gives infinity and
// one that rounds below the smallest subnormal gives zero.
[[nodiscard]] double decimal_to_double(std::string_view digits, std::int64_t exponent);

}  // namespace morv
