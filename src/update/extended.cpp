// Portable code only.
#include "update/extended.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kolbrin::update {
namespace {

// A minimal unsigned big integer: just what exact rounding of a quotient needs.
class BigUint {
public:
    BigUint() = default;
    explicit BigUint(std::uint64_t v) {
        while (v != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(v));
            v >>= 32;
        }
    }

    bool is_zero() const { return limbs_.empty(); }

    int bit_length() const {
        if (limbs_.empty()) return 0;
        int top = 32;
        std::uint32_t last = limbs_.back();
        while ((last & 0x80000000u) == 0) {
            last <<= 1;
            --top;
        }
        return static_cast<int>((limbs_.size() - 1) * 32) + top;
    }

    bool bit(int i) const {
        std::size_t limb = static_cast<std::size_t>(i) / 32;
        return limb < limbs_.size() && ((limbs_[limb] >> (i % 32)) & 1u) != 0;
    }

    void multiply_add(std::uint32_t factor, std::uint32_t addend) {
        std::uint64_t carry = addend;
        for (auto& limb : limbs_) {
            std::uint64_t v = static_cast<std::uint64_t>(limb) * factor + carry;
            limb = static_cast<std::uint32_t>(v);
            carry = v >> 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
        trim();
    }

    void multiply(const BigUint& other) {
        std::vector<std::uint32_t> out(limbs_.size() + other.limbs_.size(), 0);
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            std::uint64_t carry = 0;
            for (std::size_t j = 0; j < other.limbs_.size(); ++j) {
                std::uint64_t v =
                    static_cast<std::uint64_t>(limbs_[i]) * other.limbs_[j] + out[i + j] + carry;
                out[i + j] = static_cast<std::uint32_t>(v);
                carry = v >> 32;
            }
            out[i + other.limbs_.size()] = static_cast<std::uint32_t>(carry);
        }
        limbs_ = std::move(out);
        trim();
    }

    void shift_left(int bits) {
        if (limbs_.empty() || bits <= 0) return;
        std::size_t whole = static_cast<std::size_t>(bits) / 32;
        int part = bits % 32;
        std::vector<std::uint32_t> out(limbs_.size() + whole + 1, 0);
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            std::uint64_t v = static_cast<std::uint64_t>(limbs_[i]) << part;
            out[i + whole] |= static_cast<std::uint32_t>(v);
            out[i + whole + 1] |= static_cast<std::uint32_t>(v >> 32);
        }
        limbs_ = std::move(out);
        trim();
    }

    // this -= other; requires this >= other.
    void subtract(const BigUint& other) {
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            std::int64_t v = static_cast<std::int64_t>(limbs_[i]) - borrow -
                             (i < other.limbs_.size() ? static_cast<std::int64_t>(other.limbs_[i]) : 0);
            borrow = v < 0 ? 1 : 0;
            limbs_[i] = static_cast<std::uint32_t>(v + (borrow << 32));
        }
        trim();
    }

    friend std::strong_ordering operator<=>(const BigUint& a, const BigUint& b) {
        if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() <=> b.limbs_.size();
        for (std::size_t i = a.limbs_.size(); i-- > 0;)
            if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
        return std::strong_ordering::equal;
    }

    static BigUint power_of_ten(unsigned n) {
        BigUint r(1);
        for (; n >= 9; n -= 9)
            r.multiply_add(1000000000u, 0);
        std::uint32_t rest = 1;
        while (n-- > 0)
            rest *= 10;
        r.multiply_add(rest, 0);
        return r;
    }

private:
    void trim() {
        while (!limbs_.empty() && limbs_.back() == 0)
            limbs_.pop_back();
    }
    std::vector<std::uint32_t> limbs_;
};

// The smallest subnormal is 2^-16445; the largest finite value lies just below 2^16384.
constexpr int lowest_bit_exponent = 1 - Extended::bias - 63;

// Rounds q * 2^e, with `sticky` set when a nonzero fraction lies below q's last bit, to the
// nearest value (ties to even), subnormals included.
std::optional<Extended> round_to_extended(const BigUint& q, int e, bool sticky, bool negative) {
    const int length = q.bit_length();
    // Low bits of q that do not fit: beyond 64 significant bits, or below 2^-16445 where the
    // value falls under the normal range.
    const int drop = std::max(length - 64, lowest_bit_exponent - e);
    int unit_exponent = e + drop; // exponent of the kept significand's lowest bit

    std::uint64_t kept = 0;
    if (drop <= 0) {
        for (int i = length - 1; i >= 0; --i)
            kept = (kept << 1) | (q.bit(i) ? 1u : 0u);
        kept <<= -drop;
    } else {
        for (int i = length - 1; i >= drop; --i)
            kept = (kept << 1) | (q.bit(i) ? 1u : 0u);
        const bool half = q.bit(drop - 1);
        bool beyond_half = sticky;
        for (int i = std::min(drop - 2, length - 1); i >= 0 && !beyond_half; --i)
            beyond_half = q.bit(i);
        if (half && (beyond_half || (kept & 1u) != 0)) {
            ++kept;
            if (kept == 0) { // carried out of 64 bits
                kept = std::uint64_t{1} << 63;
                ++unit_exponent;
            }
        }
    }
    Extended x;
    x.negative = negative;
    x.significand = kept;
    // Without its top bit the value is subnormal (its unit is then 2^-16445) or zero.
    if ((kept >> 63) == 0) return x;
    const int biased = unit_exponent + 63 + Extended::bias;
    if (biased > Extended::max_biased) return std::nullopt;
    x.exponent = static_cast<std::uint16_t>(biased);
    return x;
}

// Rounds numerator / denominator * 2^e to the nearest value.
std::optional<Extended> round_quotient(BigUint numerator, BigUint denominator, int e, bool negative) {
    if (numerator.is_zero()) return Extended{negative, 0, 0};
    // Scale so that the quotient has 66 or 67 bits: enough for the 64 kept, the rounding bit
    // and one more, with the remainder as the sticky bit.
    const int shift = 66 - (numerator.bit_length() - denominator.bit_length());
    if (shift > 0)
        numerator.shift_left(shift);
    else
        denominator.shift_left(-shift);
    e -= shift;
    BigUint quotient;
    for (int i = 66; i >= 0; --i) {
        BigUint step = denominator;
        step.shift_left(i);
        quotient.multiply_add(2, 0);
        if (numerator >= step) {
            numerator.subtract(step);
            quotient.multiply_add(1, 1);
        }
    }
    return round_to_extended(quotient, e, !numerator.is_zero(), negative);
}

// value = significand * 2^unit_exponent
int unit_exponent_of(const Extended& x) {
    return (x.exponent == 0 ? 1 : x.exponent) - Extended::bias - 63;
}

} // namespace

std::strong_ordering compare(const Extended& a, const Extended& b) {
    if (a.is_zero() && b.is_zero()) return std::strong_ordering::equal;
    if (a.negative != b.negative)
        return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
    // Same sign: biased exponent and significand together order the magnitudes.
    auto magnitude = (a.exponent != b.exponent) ? a.exponent <=> b.exponent : a.significand <=> b.significand;
    return a.negative ? 0 <=> magnitude : magnitude;
}

std::string to_hex(const Extended& x) {
    char text[48];
    std::snprintf(text, sizeof text, "%c%04X:%016llX", x.negative ? '-' : '+', x.exponent,
                  static_cast<unsigned long long>(x.significand));
    return text;
}

std::optional<Extended> times_ten_plus(const Extended& m, unsigned digit) {
    const int e = unit_exponent_of(m);
    if (m.is_zero() || e <= 0) { // m is below 2^64 and held exactly
        BigUint exact(m.is_zero() ? 0 : m.significand >> -e);
        exact.multiply_add(10, digit);
        return round_quotient(exact, BigUint(1), 0, false);
    }
    BigUint n(m.significand);
    n.multiply_add(10, 0);
    if (e <= 60) {
        n.shift_left(e);
        n.multiply_add(1, digit);
        return round_quotient(n, BigUint(1), 0, false);
    }
    // The digit lies far below the rounding position and only decides the sticky bit.
    return round_to_extended(n, e, digit != 0, false);
}

Extended power_of_ten(unsigned n) {
    return *round_quotient(BigUint::power_of_ten(n), BigUint(1), 0, false);
}

std::optional<Extended> multiply(const Extended& a, const Extended& b) {
    BigUint n(a.significand);
    n.multiply(BigUint(b.significand));
    return round_quotient(n, BigUint(1), unit_exponent_of(a) + unit_exponent_of(b), a.negative != b.negative);
}

std::optional<Extended> divide(const Extended& a, const Extended& b) {
    return round_quotient(BigUint(a.significand), BigUint(b.significand),
                          unit_exponent_of(a) - unit_exponent_of(b), a.negative != b.negative);
}

std::optional<Extended> scale_exactly(const Extended& m, int scale) {
    if (m.is_zero()) return m;
    // Any nonzero value is at least 2^-16445 and below 2^16384: beyond these bounds the
    // result certainly overflows, or certainly rounds to zero, without computing it.
    if (scale > 10000) return std::nullopt;
    if (scale < -10000) return Extended{m.negative, 0, 0};
    BigUint n(m.significand);
    if (scale >= 0) {
        n.multiply(BigUint::power_of_ten(static_cast<unsigned>(scale)));
        return round_quotient(n, BigUint(1), unit_exponent_of(m), m.negative);
    }
    return round_quotient(n, BigUint::power_of_ten(static_cast<unsigned>(-scale)), unit_exponent_of(m),
                          m.negative);
}

} // namespace kolbrin::update
