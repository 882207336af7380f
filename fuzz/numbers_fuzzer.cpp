// Arbitrary text through both number parsers, each checked against the C++ and
// C libraries' own conversions where the grammars agree.
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "header/numbers.h"

namespace {

// Empty text yields false, so a lone "+", which leaves nothing once its sign is dropped, counts as
// malformed in check_unsigned.
bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The grammar held to here is an optional plus sign followed by one or more digits. Text outside
// it must be refused; text inside it must give the value std::from_chars gives, or be refused as
// an overflow.
void check_unsigned(std::string_view text) {
    auto parsed = morv::parse_header_unsigned(text);
    std::string_view digits = text;
    // std::from_chars takes no leading plus, so it is dropped first. Only one is: "++5" leaves
    // "+5", which is malformed.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!all_digits(digits)) {
        MORV_FUZZ_CHECK(!parsed);
        const auto& failure = std::get<morv::InvalidInteger>(parsed.error().value());
        // The equality works both ways: empty text must report Empty, and "+" or "x" must report
        // some other kind.
        MORV_FUZZ_CHECK((failure.kind == morv::InvalidInteger::Kind::Empty) == text.empty());
        return;
    }
    std::uint64_t expected = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    // With digits alone the only possible failure is a value past 64 bits: 18446744073709551615
    // still fits, 18446744073709551616 ends up here.
    if (error == std::errc::result_out_of_range) {
        MORV_FUZZ_CHECK(!parsed);
        MORV_FUZZ_CHECK(std::get<morv::InvalidInteger>(parsed.error().value()).kind ==
                        morv::InvalidInteger::Kind::PosOverflow);
        return;
    }
    MORV_FUZZ_CHECK(end == digits.data() + digits.size());
    MORV_FUZZ_CHECK(parsed.ok() && *parsed == expected);
}

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?
bool is_decimal_literal(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t integer_start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    bool digits = at > integer_start;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fraction_start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
        digits = digits || at > fraction_start;
    }
    if (!digits) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponent_start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // An exponent mark needs a digit after it, so "1e+" is no literal although "1" is.
        if (at == exponent_start) return false;
    }
    return at == text.size();
}

void check_float(std::string_view text) {
    auto parsed = morv::parse_header_float(text);
    if (text.empty()) {
        MORV_FUZZ_CHECK(!parsed &&
                        std::get<morv::InvalidFloat>(parsed.error().value()).kind == morv::InvalidFloat::Kind::Empty);
        return;
    }
    if (!is_decimal_literal(text)) {
        if (parsed) {
            // Only the words inf, infinity and nan (any case, optional sign) are
            // accepted besides decimal literals.
            MORV_FUZZ_CHECK(std::isinf(*parsed) || std::isnan(*parsed));
        }
        return;
    }
    MORV_FUZZ_CHECK(parsed.ok());
    // The C library's strtod rounds correctly and reads the same grammar here,
    // saturating to infinity and zero as the header parser does.
    const std::string terminated(text);
    char* end = nullptr;
    errno = 0;
    const double expected = std::strtod(terminated.c_str(), &end);
    // Had strtod stopped early, `expected` would be the value of a mere prefix and the comparison
    // below would mean nothing.
    MORV_FUZZ_CHECK(end == terminated.c_str() + terminated.size());
    // Comparing bits instead of values tells -0.0 from 0.0, so "-0" must keep its sign.
    MORV_FUZZ_CHECK(std::bit_cast<std::uint64_t>(*parsed) == std::bit_cast<std::uint64_t>(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_unsigned(text);
    check_float(text);
    return 0;
}
