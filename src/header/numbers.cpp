#include "header/numbers.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <version>

#include "header/decimal_to_double.h"

// std::from_chars for double where the standard library has it: those that
// announce it, and libc++ from release 20 on, which has it without announcing
// it. Older libc++ declares the integer overloads only. Apple's libc++ ties
// the overload to the system release it ships with, newer than the oldest
// macOS a wheel is built for, so there the exact conversion of
// decimal_to_double.h is always taken. MORV_DECIMAL_FALLBACK takes it
// everywhere, so that it can be tested on any machine.
#if !defined(MORV_DECIMAL_FALLBACK) && \
    (defined(__cpp_lib_to_chars) || (defined(_LIBCPP_VERSION) && _LIBCPP_VERSION >= 200000 && !defined(__APPLE__)))
#define MORV_FLOATS_FROM_CHARS 1
#else
#define MORV_FLOATS_FROM_CHARS 0
#endif

namespace morv {

namespace {

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lower_ascii(text[i]) != lower_word[i]) return false;
    }
    return true;
}

ReaderError invalid_float() {
    return InvalidFloat{InvalidFloat::Kind::Invalid};
}

// A decimal literal split into its parts: digits before and after the point
// and the (possibly absent) exponent digits, each a view into the text.
struct DecimalParts {
    std::string_view integer_digits;
    std::string_view fraction_digits;
    bool exponent_negative = false;
    std::string_view exponent_digits;
};

// Checks the unsigned literal grammar: digits with at most one point and a
// digit on at least one side, then optionally e/E, a sign and digits.
bool split_decimal(std::string_view text, DecimalParts& parts) {
    std::size_t at = 0;
    const std::size_t size = text.size();
    while (at < size && is_ascii_digit(text[at])) ++at;
    parts.integer_digits = text.substr(0, at);
    if (at < size && text[at] == '.') {
        const std::size_t start = ++at;
        while (at < size && is_ascii_digit(text[at])) ++at;
        parts.fraction_digits = text.substr(start, at - start);
    }
    if (parts.integer_digits.empty() && parts.fraction_digits.empty()) return false;
    if (at < size && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < size && (text[at] == '+' || text[at] == '-')) {
            parts.exponent_negative = text[at] == '-';
            ++at;
        }
        const std::size_t start = at;
        while (at < size && is_ascii_digit(text[at])) ++at;
        parts.exponent_digits = text.substr(start, at - start);
        if (parts.exponent_digits.empty()) return false;
    }
    return at == size;
}

// Far beyond any exponent that still matters, and far from int64 overflow even
// after adding a digit position (texts are shorter than 2^62 bytes).
constexpr std::int64_t kExponentCap = 1'000'000'000'000'000'000;

std::int64_t saturated_exponent(const DecimalParts& parts) {
    std::int64_t value = 0;
    for (char c : parts.exponent_digits) {
        if (value >= kExponentCap / 10) {
            value = kExponentCap;
            break;
        }
        value = value * 10 + (c - '0');
    }
    return parts.exponent_negative ? -value : value;
}

// Halfway points between neighbouring doubles have at most 767 significant
// digits, so keeping 800 and marking any nonzero rest with one more digit
// never changes which way a value rounds.
constexpr std::size_t kKeptDigits = 800;

// Beyond these decimal exponents of the leading digit the result is ±inf or
// ±0 whatever the digits (the largest double is below 1.8e308, the smallest
// subnormal above 4.9e-324).
constexpr std::int64_t kOverflowExponent = 309;
constexpr std::int64_t kUnderflowExponent = -325;

// d1.d2d3... x 10^exponent for the digits d1d2d3... (d1 not '0'), rounded to
// the nearest double, ties to even.
double correctly_rounded(std::string_view digits, std::int64_t exponent) {
#if MORV_FLOATS_FROM_CHARS
    std::string canonical;
    canonical.reserve(digits.size() + 32);
    canonical.push_back(digits.front());
    canonical.push_back('.');
    canonical.append(digits.substr(1));
    canonical.push_back('e');
    canonical += std::to_string(exponent);

    double value = 0.0;
    const auto [end, error] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
    if (error == std::errc::result_out_of_range) {
        return exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return value;
#else
    return decimal_to_double(digits, exponent);
#endif
}

// The magnitude of a literal that passed split_decimal, correctly rounded.
double decimal_magnitude(const DecimalParts& parts) {
    const std::string_view integer = parts.integer_digits;
    const std::string_view fraction = parts.fraction_digits;
    const std::size_t total = integer.size() + fraction.size();
    auto digit_at = [&](std::size_t index) {
        return index < integer.size() ? integer[index] : fraction[index - integer.size()];
    };

    std::size_t first = 0;
    while (first < total && digit_at(first) == '0') ++first;
    if (first == total) return 0.0;

    // Decimal exponent of the leading significant digit.
    const std::int64_t position = static_cast<std::int64_t>(integer.size()) - 1 - static_cast<std::int64_t>(first);
    const std::int64_t exponent = position + saturated_exponent(parts);
    if (exponent >= kOverflowExponent) return std::numeric_limits<double>::infinity();
    if (exponent < kUnderflowExponent) return 0.0;

    // The significant digits, at most kKeptDigits of them and the marker.
    std::string digits;
    digits.reserve(kKeptDigits + 1);
    std::size_t index = first;
    const std::size_t kept_end = std::min(total, first + kKeptDigits);
    for (; index < kept_end; ++index) digits.push_back(digit_at(index));
    for (; index < total; ++index) {
        if (digit_at(index) != '0') {
            digits.push_back('1');
            break;
        }
    }
    return correctly_rounded(digits, exponent);
}

}  // namespace

Result<std::uint64_t> parse_header_unsigned(std::string_view text) {
    if (text.empty()) return InvalidInteger{InvalidInteger::Kind::Empty};
    if (text == "+" || text == "-") return InvalidInteger{InvalidInteger::Kind::InvalidDigit};
    if (text.front() == '+') text.remove_prefix(1);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c)) return InvalidInteger{InvalidInteger::Kind::InvalidDigit};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return InvalidInteger{InvalidInteger::Kind::PosOverflow};
        value = value * 10 + digit;
    }
    return value;
}

Result<double> parse_header_float(std::string_view text) {
    if (text.empty()) return InvalidFloat{InvalidFloat::Kind::Empty};
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return invalid_float();

    double magnitude = 0.0;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(text, "nan")) {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    } else {
        DecimalParts parts;
        if (!split_decimal(text, parts)) return invalid_float();
        magnitude = decimal_magnitude(parts);
    }
    return negative ? -magnitude : magnitude;
}

std::string_view header_float_converter() {
    return MORV_FLOATS_FROM_CHARS ? "from_chars" : "fallback";
}

Result<std::uint64_t> child_unsigned(const HeaderNode& node, std::string_view key) {
    MORV_ASSIGN_OR_RETURN(const std::string_view text, child_value(node, key));
    return parse_header_unsigned(text);
}

Result<double> child_float(const HeaderNode& node, std::string_view key) {
    MORV_ASSIGN_OR_RETURN(const std::string_view text, child_value(node, key));
    return parse_header_float(text);
}

}  // namespace morv
