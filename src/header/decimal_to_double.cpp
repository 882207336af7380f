#include "header/decimal_to_double.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <vector>

namespace morv {

namespace {

// An unsigned integer of any size, little-endian 32-bit limbs with no zero
// limb at the top (zero has none). Header numbers are few and short, so the
// schoolbook operations are plenty; exactness is the point.
class BigUnsigned {
public:
    explicit BigUnsigned(std::uint32_t value) {
        if (value != 0) limbs_.push_back(value);
    }

    // *this = *this * factor + addend
    void multiply_add(std::uint32_t factor, std::uint32_t addend) {
        std::uint64_t carry = addend;
        for (std::uint32_t& limb : limbs_) {
            const std::uint64_t product = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
        trim();
    }

    void multiply_by_power_of_ten(std::uint64_t power) {
        constexpr std::uint32_t kTenToTheNine = 1'000'000'000;
        for (; power >= 9; power -= 9) multiply_add(kTenToTheNine, 0);
        std::uint32_t rest = 1;
        for (; power > 0; --power) rest *= 10;
        multiply_add(rest, 0);
    }

    void shift_left(std::uint64_t bits) {
        if (limbs_.empty() || bits == 0) return;
        const auto whole = static_cast<std::size_t>(bits / 32);
        const auto part = static_cast<unsigned>(bits % 32);
        if (part != 0) {
            std::uint32_t carry = 0;
            for (std::uint32_t& limb : limbs_) {
                const std::uint32_t next = limb >> (32 - part);
                limb = (limb << part) | carry;
                carry = next;
            }
            if (carry != 0) limbs_.push_back(carry);
        }
        limbs_.insert(limbs_.begin(), whole, 0);
    }

    void shift_right_one() {
        std::uint32_t carry = 0;
        for (std::size_t i = limbs_.size(); i-- > 0;) {
            const std::uint32_t next = limbs_[i] << 31;
            limbs_[i] = (limbs_[i] >> 1) | carry;
            carry = next;
        }
        trim();
    }

    // *this -= other where other <= *this; false (and nothing changed) otherwise.
    [[nodiscard]] bool subtract_if_not_less(const BigUnsigned& other) {
        if (compare(other) < 0) return false;
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const std::uint64_t subtrahend = (i < other.limbs_.size() ? other.limbs_[i] : 0) + borrow;
            borrow = limbs_[i] < subtrahend ? 1 : 0;
            limbs_[i] = static_cast<std::uint32_t>((std::uint64_t{limbs_[i]} | (borrow << 32)) - subtrahend);
        }
        trim();
        return true;
    }

    [[nodiscard]] int compare(const BigUnsigned& other) const {
        if (limbs_.size() != other.limbs_.size()) return limbs_.size() < other.limbs_.size() ? -1 : 1;
        for (std::size_t i = limbs_.size(); i-- > 0;) {
            if (limbs_[i] != other.limbs_[i]) return limbs_[i] < other.limbs_[i] ? -1 : 1;
        }
        return 0;
    }

    [[nodiscard]] std::int64_t bit_length() const {
        if (limbs_.empty()) return 0;
        return static_cast<std::int64_t>(32 * limbs_.size()) - std::countl_zero(limbs_.back());
    }

private:
    void trim() {
        while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    }

    std::vector<std::uint32_t> limbs_;
};

BigUnsigned parse_digits(std::string_view digits) {
    BigUnsigned value(0);
    std::size_t at = 0;
    while (at < digits.size()) {
        // Nine digits at a time fit one limb.
        const std::size_t end = std::min(digits.size(), at + 9);
        std::uint32_t chunk = 0;
        std::uint32_t scale = 1;
        for (; at < end; ++at) {
            chunk = chunk * 10 + static_cast<std::uint32_t>(digits[at] - '0');
            scale *= 10;
        }
        value.multiply_add(scale, chunk);
    }
    return value;
}

constexpr int kMantissaBits = 53;  // the leading one included
// The power of two of a mantissa's last bit: that of the subnormals, and that
// of the largest doubles.
constexpr std::int64_t kLowestScale = -1074;
constexpr std::int64_t kHighestScale = 1023 - (kMantissaBits - 1);
constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << (kMantissaBits - 1);

// A decimal whose leading digit stands for 10^309 or more is above the largest
// double (below 1.8e308); one whose leading digit stands for 10^-326 or less is
// below 1e-325, less than half the smallest subnormal (4.9e-324).
constexpr std::int64_t kOverflowExponent = 309;
constexpr std::int64_t kUnderflowExponent = -325;

}  // namespace

double decimal_to_double(std::string_view digits, std::int64_t exponent) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    if (exponent >= kOverflowExponent) return kInfinity;
    if (exponent < kUnderflowExponent) return 0.0;

    // The value is numerator / denominator, both integers.
    BigUnsigned numerator = parse_digits(digits);
    BigUnsigned denominator(1);
    const std::int64_t power_of_ten = exponent - static_cast<std::int64_t>(digits.size() - 1);
    if (power_of_ten >= 0) {
        numerator.multiply_by_power_of_ten(static_cast<std::uint64_t>(power_of_ten));
    } else {
        denominator.multiply_by_power_of_ten(static_cast<std::uint64_t>(-power_of_ten));
    }

    // Scale by 2^-scale so that the quotient lies in [2^52, 2^54), from the bit
    // lengths alone, then into [2^52, 2^53).
    std::int64_t scale = numerator.bit_length() - denominator.bit_length() - kMantissaBits;
    if (scale > 0) {
        denominator.shift_left(static_cast<std::uint64_t>(scale));
    } else {
        numerator.shift_left(static_cast<std::uint64_t>(-scale));
    }
    BigUnsigned divisor = denominator;
    divisor.shift_left(kMantissaBits);
    if (numerator.compare(divisor) >= 0) {
        denominator.shift_left(1);
        ++scale;
    }
    // Below the normal range the last bit stays that of the subnormals, and the
    // mantissa has fewer bits.
    if (scale < kLowestScale) {
        denominator.shift_left(static_cast<std::uint64_t>(kLowestScale - scale));
        scale = kLowestScale;
    }

    // The quotient, below 2^53, bit by bit; the numerator keeps the remainder.
    std::uint64_t mantissa = 0;
    divisor = denominator;
    divisor.shift_left(kMantissaBits - 1);
    for (int bit = kMantissaBits - 1; bit >= 0; --bit) {
        if (numerator.subtract_if_not_less(divisor)) mantissa |= std::uint64_t{1} << bit;
        divisor.shift_right_one();
    }

    // Twice the remainder against the denominator: above, at or below the
    // halfway point to the next mantissa.
    numerator.shift_left(1);
    const int halfway = numerator.compare(denominator);
    if (halfway > 0 || (halfway == 0 && (mantissa & 1) != 0)) ++mantissa;
    if (mantissa == 2 * kHiddenBit) {
        mantissa = kHiddenBit;
        ++scale;
    }
    if (scale > kHighestScale) return kInfinity;

    // A subnormal (or zero) has biased exponent 0 and no hidden bit; a normal
    // double's biased exponent counts from 1 at the lowest scale.
    std::uint64_t bits = mantissa;
    if (mantissa >= kHiddenBit) {
        const auto biased_exponent = static_cast<std::uint64_t>(scale - kLowestScale + 1);
        bits = (biased_exponent << (kMantissaBits - 1)) | (mantissa - kHiddenBit);
    }
    return std::bit_cast<double>(bits);
}

}  // namespace morv
