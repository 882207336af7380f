// decimal_to_double, the exact conversion for standard libraries without
// std::from_chars for double, against this library's from_chars (and the C
// library's strtod), bit for bit. Most inputs only seed the choice of a hard
// decimal: the exact value or the exact midpoint of a double and its
// successor, nudged by a digit or not, near the subnormals and the overflow as
// often as anywhere. The rest are their own digits and exponent.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.h"
#include "header/decimal_to_double.h"
#include "split_mix.h"

namespace {

using morv::fuzz::SplitMix;

// Significant digits (the first not '0') and the decimal exponent of the first.
struct Decimal {
    std::string digits;
    std::int64_t exponent = 0;
};

// Just enough of an unsigned big integer to write m x 2^p out in decimal.
class Digits {
public:
    explicit Digits(std::uint64_t value) {
        for (; value != 0; value >>= 32) limbs_.push_back(static_cast<std::uint32_t>(value));
    }
    void multiply(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (std::uint32_t& limb : limbs_) {
            const std::uint64_t product = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    }
    void multiply_by_power(std::uint32_t base, std::int64_t power) {
        // The largest power of the base that fits a limb, as often as it goes.
        std::uint32_t big = base;
        std::int64_t per_big = 1;
        while (big <= 0xFFFF'FFFFu / base) {
            big *= base;
            ++per_big;
        }
        for (; power >= per_big; power -= per_big) multiply(big);
        for (; power > 0; --power) multiply(base);
    }
    std::string decimal() const {
        std::vector<std::uint32_t> rest = limbs_;
        std::string reversed;
        while (!rest.empty()) {
            // Nine digits a pass.
            std::uint64_t remainder = 0;
            for (std::size_t i = rest.size(); i-- > 0;) {
                const std::uint64_t current = (remainder << 32) | rest[i];
                rest[i] = static_cast<std::uint32_t>(current / 1'000'000'000);
                remainder = current % 1'000'000'000;
            }
            while (!rest.empty() && rest.back() == 0) rest.pop_back();
            for (int digit = 0; digit < 9 && (remainder != 0 || !rest.empty()); ++digit) {
                reversed.push_back(static_cast<char>('0' + remainder % 10));
                remainder /= 10;
            }
        }
        return {reversed.rbegin(), reversed.rend()};
    }

private:
    std::vector<std::uint32_t> limbs_;
};

void strip_leading_zeros(Decimal& decimal) {
    const std::size_t first = decimal.digits.find_first_not_of('0');
    if (first == std::string::npos) {
        decimal.digits.clear();
        return;
    }
    decimal.digits.erase(0, first);
    decimal.exponent -= static_cast<std::int64_t>(first);
}

// odd x 2^power exactly, as decimal digits.
Decimal exact_decimal(std::uint64_t odd, std::int64_t power) {
    Digits value(odd);
    std::int64_t exponent_of_last = 0;
    if (power >= 0) {
        value.multiply_by_power(2, power);
    } else {
        // odd x 2^-k = odd x 5^k x 10^-k
        value.multiply_by_power(5, -power);
        exponent_of_last = power;
    }
    Decimal decimal{value.decimal(), 0};
    decimal.exponent = exponent_of_last + static_cast<std::int64_t>(decimal.digits.size()) - 1;
    return decimal;
}

// A finite non-negative double's bits, chosen where rounding is hardest as
// often as anywhere else.
std::uint64_t pick_bits(SplitMix& random) {
    constexpr std::uint64_t kLargest = 0x7FEF'FFFF'FFFF'FFFF;
    constexpr std::uint64_t kSmallestNormal = std::uint64_t{1} << 52;
    switch (random.below(6)) {
        case 0:
            return random.next() % (kLargest + 1);
        case 1:  // the smallest subnormals and zero
            return random.below(64);
        case 2:  // around the smallest normal
            return kSmallestNormal - 32 + random.below(64);
        case 3:  // the largest doubles
            return kLargest - random.below(64);
        case 4:  // any subnormal
            return random.next() % kSmallestNormal;
        default:  // near a power of two
            return ((random.below(2047) << 52) + random.below(16) - 8) % (kLargest + 1);
    }
}

// The exact value of a double, or of the midpoint between it and its
// successor (2^1024 for the largest, one past which a double would lie).
Decimal point_of(std::uint64_t bits, bool midpoint) {
    const std::uint64_t biased = bits >> 52;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    std::uint64_t mantissa = biased == 0 ? fraction : (fraction | (std::uint64_t{1} << 52));
    std::int64_t power = biased == 0 ? -1074 : static_cast<std::int64_t>(biased) - 1075;
    if (midpoint) {
        mantissa = 2 * mantissa + 1;
        --power;
    }
    if (mantissa == 0) return {};
    const int twos = std::countr_zero(mantissa);
    return exact_decimal(mantissa >> twos, power + twos);
}

void add_one_at_last(Decimal& decimal) {
    std::string& digits = decimal.digits;
    std::size_t at = digits.size();
    while (at > 0 && digits[at - 1] == '9') digits[--at] = '0';
    if (at == 0) {
        digits.insert(digits.begin(), '1');
        ++decimal.exponent;
    } else {
        ++digits[at - 1];
    }
}

void subtract_one_at_last(Decimal& decimal) {
    std::string& digits = decimal.digits;
    std::size_t at = digits.size();
    while (at > 0 && digits[at - 1] == '0') digits[--at] = '9';
    if (at > 0) --digits[at - 1];
    strip_leading_zeros(decimal);
}

// Moves a decimal a little, or not at all: the tie itself, just above it
// (a nonzero digit far down), just below, a digit off, cut short.
void perturb(Decimal& decimal, SplitMix& random) {
    switch (random.below(8)) {
        case 0:
            return;
        case 1:
            decimal.digits.append(random.below(60), '0');
            decimal.digits.push_back(static_cast<char>('1' + random.below(9)));
            return;
        case 2:
            subtract_one_at_last(decimal);
            decimal.digits.append(random.below(60), '9');
            return;
        case 3:
            add_one_at_last(decimal);
            return;
        case 4:
            subtract_one_at_last(decimal);
            return;
        case 5:
            decimal.digits.resize(1 + random.below(decimal.digits.size()));
            return;
        case 6: {
            const std::size_t at = random.below(decimal.digits.size());
            decimal.digits[at] = static_cast<char>('0' + random.below(10));
            strip_leading_zeros(decimal);
            return;
        }
        default:
            decimal.digits.append(random.below(400), '0');
            return;
    }
}

Decimal random_digits(SplitMix& random) {
    const std::size_t length = random.below(4) == 0 ? 1 + random.below(1000) : 1 + random.below(25);
    Decimal decimal;
    for (std::size_t i = 0; i < length; ++i) decimal.digits.push_back(static_cast<char>('0' + random.below(10)));
    decimal.digits[0] = static_cast<char>('1' + random.below(9));
    // Mostly around the ends of the range, sometimes beyond them.
    switch (random.below(3)) {
        case 0:
            decimal.exponent = -330 + static_cast<std::int64_t>(random.below(12));
            break;
        case 1:
            decimal.exponent = 300 + static_cast<std::int64_t>(random.below(12));
            break;
        default:
            decimal.exponent = -340 + static_cast<std::int64_t>(random.below(660));
    }
    return decimal;
}

void check(const Decimal& decimal) {
    if (decimal.digits.empty()) return;
    const double converted = morv::decimal_to_double(decimal.digits, decimal.exponent);

    std::string text(1, decimal.digits[0]);
    if (decimal.digits.size() > 1) text += "." + decimal.digits.substr(1);
    text += "e" + std::to_string(decimal.exponent);
    double expected = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
    MORV_FUZZ_CHECK(end == text.data() + text.size());
    // As the header parser reads an out-of-range report.
    if (error == std::errc::result_out_of_range) {
        expected = decimal.exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else {
        MORV_FUZZ_CHECK(error == std::errc{});
    }
    if (std::bit_cast<std::uint64_t>(converted) != std::bit_cast<std::uint64_t>(expected)) {
        std::fprintf(stderr, "%s: %a, from_chars %a\n", text.c_str(), converted, expected);
    }
    MORV_FUZZ_CHECK(std::bit_cast<std::uint64_t>(converted) == std::bit_cast<std::uint64_t>(expected));
    MORV_FUZZ_CHECK(std::bit_cast<std::uint64_t>(converted) ==
                    std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    if (data[0] % 4 == 0) {
        // The input's own digits and an exponent from its next two bytes.
        Decimal decimal;
        const std::int64_t exponent_of_last = static_cast<std::int64_t>((data[1] << 8 | data[2]) % 700) - 345;
        for (std::size_t i = 3; i < size; ++i) decimal.digits.push_back(static_cast<char>('0' + data[i] % 10));
        strip_leading_zeros(decimal);
        decimal.exponent = exponent_of_last + static_cast<std::int64_t>(decimal.digits.size()) - 1;
        check(decimal);
        return 0;
    }
    std::uint64_t seed = 0xcbf29ce484222325;
    for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 0x100000001b3;
    SplitMix random(seed);
    for (int round = 0; round < 8; ++round) {
        Decimal decimal =
            random.below(4) == 0 ? random_digits(random) : point_of(pick_bits(random), random.below(4) != 0);
        if (decimal.digits.empty()) continue;
        perturb(decimal, random);
        check(decimal);
    }
    return 0;
}
