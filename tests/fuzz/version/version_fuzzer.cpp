// libFuzzer target: parsing a version text must end in a value or a Failure. Where the parse is
// exact by design (at most 19 significant digits, a decimal scale of at most 27 either way), the
// value must be m * 10^scale correctly rounded to the extended format, as computed here slowly
// with big integers, independently of the parser's arithmetic.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "update/version.hpp"

namespace {

using kolbrin::update::Extended;

// Unsigned integers of any size, little-endian 32-bit limbs, no leading zero limbs.
struct Big {
    std::vector<std::uint32_t> limbs;

    static Big of(std::uint64_t v) {
        Big b;
        while (v != 0) {
            b.limbs.push_back(static_cast<std::uint32_t>(v));
            v >>= 32;
        }
        return b;
    }
    void trim() {
        while (!limbs.empty() && limbs.back() == 0)
            limbs.pop_back();
    }
    bool is_zero() const { return limbs.empty(); }
    int bits() const {
        if (limbs.empty()) return 0;
        int n = static_cast<int>(limbs.size() - 1) * 32;
        for (std::uint32_t top = limbs.back(); top != 0; top >>= 1)
            ++n;
        return n;
    }
    bool bit(int i) const {
        const auto limb = static_cast<std::size_t>(i / 32);
        return limb < limbs.size() && ((limbs[limb] >> (i % 32)) & 1u) != 0;
    }
    void set_bit(int i) {
        const auto limb = static_cast<std::size_t>(i / 32);
        if (limbs.size() <= limb) limbs.resize(limb + 1, 0);
        limbs[limb] |= 1u << (i % 32);
    }
    void times(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (auto& l : limbs) {
            const std::uint64_t v = std::uint64_t{l} * factor + carry;
            l = static_cast<std::uint32_t>(v);
            carry = v >> 32;
        }
        if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
    }
    Big shifted_left(int n) const {
        Big out;
        for (int i = bits() - 1; i >= 0; --i)
            if (bit(i)) out.set_bit(i + n);
        return out;
    }
    // The bits from `from` upwards, as a number (at most 64 of them).
    std::uint64_t bits_from(int from) const {
        std::uint64_t v = 0;
        for (int i = std::min(bits(), from + 64) - 1; i >= from; --i)
            v = (v << 1) | (bit(i) ? 1u : 0u);
        return v;
    }
    friend int compare(const Big& a, const Big& b) {
        if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
        for (std::size_t i = a.limbs.size(); i-- > 0;)
            if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
        return 0;
    }
    void subtract(const Big& b) { // *this >= b
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < limbs.size(); ++i) {
            std::int64_t v =
                std::int64_t{limbs[i]} - borrow - (i < b.limbs.size() ? std::int64_t{b.limbs[i]} : 0);
            borrow = v < 0;
            limbs[i] = static_cast<std::uint32_t>(v + (borrow << 32));
        }
        trim();
    }
};

// Quotient and whether a remainder was left, by long division one bit at a time.
std::pair<Big, bool> divide(const Big& n, const Big& d) {
    Big q, r;
    for (int i = n.bits() - 1; i >= 0; --i) {
        r = r.shifted_left(1);
        if (n.bit(i)) r.set_bit(0);
        if (compare(r, d) >= 0) {
            r.subtract(d);
            q.set_bit(i);
        }
    }
    return {q, !r.is_zero()};
}

// value = q * 2^-shift (plus a little more when `sticky`), rounded to a 64-bit significand, ties
// to even. q is not zero; the result stays far inside the normal range for these inputs.
Extended round(const Big& q, bool sticky, int shift) {
    const int length = q.bits();
    const int drop = std::max(0, length - 64);
    std::uint64_t top = drop == 0 ? q.bits_from(0) << (64 - length) : q.bits_from(drop);
    int exponent = length - 1 - shift;
    if (drop > 0) {
        const bool half = q.bit(drop - 1);
        bool below_half = sticky;
        for (int i = 0; i < drop - 1 && !below_half; ++i)
            below_half = q.bit(i);
        if (half && (below_half || (top & 1) != 0)) {
            if (++top == 0) {
                top = std::uint64_t{1} << 63;
                ++exponent;
            }
        }
    }
    Extended x;
    x.exponent = static_cast<std::uint16_t>(exponent + Extended::bias);
    x.significand = top;
    return x;
}

Big power_of_ten(int n) {
    Big p = Big::of(1);
    for (int i = 0; i < n; ++i)
        p.times(10);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Extended parsed;
    try {
        parsed = kolbrin::update::parse_version_number(text);
    } catch (const kolbrin::base::Failure&) {
        return 0;
    }

    // The parse accepted it, so it reads: blanks, sign, digits, "." digits, exponent, blanks.
    std::size_t i = text.find_first_not_of(' ');
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    std::uint64_t m = 0;
    int significant = 0, fraction_digits = 0;
    bool in_fraction = false;
    for (; i < text.size() && (text[i] == '.' || (text[i] >= '0' && text[i] <= '9')); ++i) {
        if (text[i] == '.') {
            in_fraction = true;
            continue;
        }
        if (significant > 0 || text[i] != '0') {
            if (++significant > 19) return 0; // beyond the exact range
            m = m * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
        if (in_fraction) ++fraction_digits;
    }
    long exponent = 0;
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        ++i;
        const bool exponent_negative = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            if ((exponent = exponent * 10 + (text[i] - '0')) > 100000) return 0;
        if (exponent_negative) exponent = -exponent;
    }
    const long scale = exponent - fraction_digits;
    if (scale > 27 || scale < -27) return 0;

    Extended expected;
    if (m != 0) {
        if (scale >= 0) {
            Big n = Big::of(m);
            for (long k = 0; k < scale; ++k)
                n.times(10);
            expected = round(n, false, 0);
        } else {
            const Big d = power_of_ten(static_cast<int>(-scale));
            // Enough quotient bits for the significand, a rounding bit and more.
            const int shift = 66 + d.bits() - Big::of(m).bits();
            auto [q, sticky] = divide(Big::of(m).shifted_left(shift), d);
            expected = round(q, sticky, shift);
        }
    }
    expected.negative = negative;
    if (!(parsed == expected)) {
        std::fprintf(stderr, "'%.*s': parsed %s, exact %s\n", static_cast<int>(size), text.data(),
                     kolbrin::update::to_hex(parsed).c_str(), kolbrin::update::to_hex(expected).c_str());
        std::abort();
    }
    return 0;
}
