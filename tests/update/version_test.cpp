/*
 * Checks that version texts parse to the right extended-precision bit patterns, that malformed
 * texts are refused with a message quoting them, and that an update is offered by numeric order.
 * Expected values come either from literal tables or from an oracle built on the unbounded
 * integers of Nat. The oracle rounds the mantissa digit by digit in oracle_accumulate, applies the
 * power of ten in oracle_value, and does each rounding in oracle_round, so its results depend on
 * the order of those roundings. It handles magnitudes only; signs are covered by the literal
 * tables.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/failure.hpp"

namespace kolbrin::update {
namespace {

// ---- An independent oracle: exact non-negative rationals, rounded to a 64-bit significand. ----

struct Nat { // little-endian base 2^32
    // The top limb is never zero between operations, and zero itself is the empty vector; cmp and
    // bits rely on this.
    std::vector<std::uint32_t> d;
    static Nat of(std::uint64_t v) {
        Nat n;
        for (; v; v >>= 32)
            n.d.push_back(static_cast<std::uint32_t>(v));
        return n;
    }
    void norm() {
        while (!d.empty() && d.back() == 0)
            d.pop_back();
    }
    int bits() const {
        if (d.empty()) return 0;
        // Full limbs below the top one count 32 bits each: 2^32 is stored as {0, 1} and gives 32 +
        // 1 = 33.
        int b = 32 * static_cast<int>(d.size() - 1);
        for (std::uint32_t top = d.back(); top; top >>= 1)
            ++b;
        return b;
    }
    Nat& mul_add(std::uint32_t f, std::uint32_t a) {
        std::uint64_t carry = a;
        for (auto& x : d) {
            // Cannot overflow: the carry stays below 2^32, and (2^32 - 1)^2 + (2^32 - 1) is less
            // than 2^64.
            carry += std::uint64_t{x} * f;
            x = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
        if (carry) d.push_back(static_cast<std::uint32_t>(carry));
        // A factor of 0 leaves zero limbs behind, which must go before the next cmp.
        norm();
        return *this;
    }
    Nat shifted(int k) const { // * 2^k, k >= 0
        Nat r = *this;
        for (int i = 0; i < k; ++i)
            r.mul_add(2, 0);
        return r;
    }
};
int cmp(const Nat& a, const Nat& b) {
    // Deciding by limb count is valid only because neither number has leading zero limbs.
    if (a.d.size() != b.d.size()) return a.d.size() < b.d.size() ? -1 : 1;
    for (std::size_t i = a.d.size(); i-- > 0;)
        if (a.d[i] != b.d[i]) return a.d[i] < b.d[i] ? -1 : 1;
    return 0;
}
void sub(Nat& a, const Nat& b) { // a >= b
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.d.size(); ++i) {
        std::int64_t v = std::int64_t{a.d[i]} - borrow - (i < b.d.size() ? std::int64_t{b.d[i]} : 0);
        borrow = v < 0;
        // A negative difference takes 2^32 from the next limb: 0 - 1 stores 0xFFFFFFFF and carries
        // a borrow of 1.
        a.d[i] = static_cast<std::uint32_t>(v + (borrow << 32));
    }
    a.norm();
}
Nat pow10(int n) {
    Nat r = Nat::of(1);
    while (n-- > 0)
        r.mul_add(10, 0);
    return r;
}

// p/q * 2^e, p > 0, rounded to nearest-even as a normal extended value (bit pattern).
Extended oracle_round(Nat p, Nat q, int e = 0) {
    // Bring p/q into [2^63, 2^64).
    int k = 63 - (p.bits() - q.bits());
    // Bit lengths alone place the scaled quotient between 2^62 and 2^64, so at most one further
    // doubling is needed below. For 1/10, k is 63 - (1 - 4) = 66, and 2^66/10 is still under 2^63,
    // so p doubles once more and e ends at -67.
    if (k > 0)
        p = p.shifted(k);
    else
        q = q.shifted(-k);
    e -= k;
    if (cmp(p, q.shifted(63)) < 0) {
        p = p.shifted(1);
        --e;
    }
    std::uint64_t sig = 0;
    // Binary long division, one quotient bit per step; bit 63 always comes out set because the
    // quotient is at least 2^63. What stays in p is the remainder.
    for (int i = 63; i >= 0; --i) {
        Nat step = q.shifted(i);
        if (cmp(p, step) >= 0) {
            sub(p, step);
            sig |= std::uint64_t{1} << i;
        }
    }
    int c = cmp(p.shifted(1), q); // remainder against half a unit
    if (c > 0 || (c == 0 && (sig & 1))) {
        // Rounding up an all-ones significand wraps to 0; the value is then 2^64, written as 2^63
        // with the exponent one higher.
        if (++sig == 0) {
            sig = std::uint64_t{1} << 63;
            ++e;
        }
    }
    // The stored exponent belongs to the top significand bit, hence the 63. For 1/10 it is -67 +
    // 63 + 16383 = 0x3FFB. Subnormal results and exponent overflow are not handled, so callers
    // must stay in the normal range.
    return Extended{false, static_cast<std::uint16_t>(e + 63 + Extended::bias), sig};
}

Nat mul(const Nat& a, const Nat& b) { // schoolbook, through shifts and small multiplies
    Nat result;
    for (std::size_t i = b.d.size(); i-- > 0;) {
        // Works from the top limb of b down. When result is still zero, norm removes the inserted
        // limb so that zero stays empty.
        result.d.insert(result.d.begin(), 0); // result *= 2^32
        result.norm();
        Nat part = a;
        part.mul_add(b.d[i], 0);
        Nat sum;
        std::uint64_t carry = 0;
        for (std::size_t k = 0; k < std::max(result.d.size(), part.d.size()); ++k) {
            carry +=
                std::uint64_t{k < result.d.size() ? result.d[k] : 0u} + (k < part.d.size() ? part.d[k] : 0u);
            sum.d.push_back(static_cast<std::uint32_t>(carry));
            carry >>= 32;
        }
        if (carry) sum.d.push_back(static_cast<std::uint32_t>(carry));
        sum.norm();
        result = sum;
    }
    return result;
}

// An extended value as an exact rational: sig * 2^e.
struct Exact {
    Nat sig;
    int e;
};
Exact exact_of(const Extended& x) {
    // The sign is dropped. Exponent field 0 has the same scale as field 1, as the format defines
    // for subnormals.
    return {Nat::of(x.significand), (x.exponent == 0 ? 1 : x.exponent) - Extended::bias - 63};
}

// m := m * 10 + digit with one rounding per digit, as the parse accumulates.
Extended oracle_accumulate(const std::string& digits) {
    Extended m{};
    for (char c : digits) {
        Nat exact;
        if (m.significand != 0) {
            Exact x = exact_of(m);
            // m is a whole number here, so the right shift loses only zero bits: 5 is held as 5 *
            // 2^61 with e = -61.
            exact = x.e >= 0 ? x.sig.shifted(x.e) : Nat::of(m.significand >> -x.e); // integers only
        }
        exact.mul_add(10, static_cast<std::uint32_t>(c - '0'));
        // Leading zeros leave m at zero, since oracle_round requires p > 0.
        if (!exact.d.empty()) m = oracle_round(exact, Nat::of(1));
    }
    return m;
}

// The value the parse must give for mantissa digits and scale: one operation with the rounded
// power of ten up to |scale| 31, else the exact product rounded once.
Extended oracle_value(const std::string& digits, int scale) {
    Extended m = oracle_accumulate(digits);
    if (m.significand == 0) return m;
    Exact x = exact_of(m);
    int a = scale < 0 ? -scale : scale;
    // Powers 28 to 31 are already rounded before the multiplication or division, so the result is
    // rounded twice and may differ in the last bit from the exact route below.
    if (a <= 31) {
        Exact p = exact_of(oracle_round(pow10(a), Nat::of(1)));
        if (scale >= 0) return oracle_round(mul(x.sig, p.sig), Nat::of(1), x.e + p.e);
        return oracle_round(x.sig, p.sig, x.e - p.e);
    }
    if (scale > 0) return oracle_round(mul(x.sig, pow10(scale)), Nat::of(1), x.e);
    return oracle_round(x.sig, pow10(-scale), x.e);
}

Extended parse(const std::string& text) {
    return parse_version_number(text);
}

std::string bits(const Extended& x) {
    return to_hex(x);
}

// Covers what the oracle cannot produce: negative values, signed zero, the smallest subnormal and
// underflow to zero, along with texts lacking digits or an exponent value.
TEST(VersionNumber, KnownBitPatterns) {
    struct Case {
        const char* text;
        Extended expected;
    };
    const Case cases[] = {
        {"1", {false, 0x3FFF, 0x8000000000000000}},
        {"1.5", {false, 0x3FFF, 0xC000000000000000}},
        {"15E-1", {false, 0x3FFF, 0xC000000000000000}},
        {"1.1", {false, 0x3FFF, 0x8CCCCCCCCCCCCCCD}},
        {"0.1", {false, 0x3FFB, 0xCCCCCCCCCCCCCCCD}},
        {"-2", {true, 0x4000, 0x8000000000000000}},
        {"1e", {false, 0x3FFF, 0x8000000000000000}},
        {".", {false, 0, 0}},
        {".e1", {false, 0, 0}},
        {"-.", {true, 0, 0}},
        {"  7.  ", {false, 0x4001, 0xE000000000000000}},
        // The smallest subnormal, 2^-16445, and values that round away to zero.
        {"3.6452E-4951", {false, 0, 1}},
        {"1E-4999", {false, 0, 0}},
        {"0E4999", {false, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bits(parse(c.text)), bits(c.expected)) << c.text;
}

TEST(VersionNumber, AcceptedTextsMatchTheOracle) {
    struct Case {
        const char* text;
        const char* digits; // all mantissa digits in order
        int scale;          // exponent minus the number of fraction digits
    };
    // For example, 4.2E-300 has one fraction digit, so its digits 42 go with scale -300 - 1 =
    // -301.
    const Case cases[] = {
        {"1.10", "110", -2},
        {"1.9", "19", -1},
        {"2.0", "20", -1},
        {"20E-1", "20", -1},
        {"+3.25", "325", -2},
        {"0.000001", "0000001", -6},
        {"123456789012345678.9", "1234567890123456789", -1}, // 19 digits: m is exact
        {"18446744073709551615", "18446744073709551615", 0}, // 2^64 - 1 rounds up to 2^64
        {"12345678901234567890123456789", "12345678901234567890123456789", 0},
        {"9.99999999999999999999999E27", "999999999999999999999999", 4},
        {"1E27", "1", 27},
        {"1E28", "1", 28}, // 10^28 is the first power not held exactly
        {"3E-30", "3", -30},
        {"7E31", "7", 31},
        {"7E32", "7", 32},
        {"4.2E-300", "42", -301},
        {"1E499", "1", 499},
        {"1.18E4932", "118", 4930},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bits(parse(c.text)), bits(oracle_value(c.digits, c.scale))) << c.text;
}

TEST(VersionNumber, RandomTextsMatchTheOracle) {
    std::mt19937 random(20261214);
    for (int n = 0; n < 400; ++n) {
        std::string digits;
        const int length = 1 + static_cast<int>(random() % 40); // beyond 19 digits m is rounded per step
        for (int i = 0; i < length; ++i)
            digits += static_cast<char>('0' + random() % 10);
        if (digits.find_first_not_of('0') == std::string::npos) continue;
        // May be 0 or the full length, so texts such as "123.E5" and ".123E5" occur too. The scale
        // then runs from -80 to 40, reaching both routes of oracle_value.
        const int fraction = static_cast<int>(random() % (length + 1));
        const int exponent = static_cast<int>(random() % 81) - 40;
        std::string text = digits.substr(0, length - fraction) + "." + digits.substr(length - fraction) +
                           "E" + std::to_string(exponent);
        ASSERT_EQ(bits(parse(text)), bits(oracle_value(digits, exponent - fraction))) << text;
    }
}

TEST(VersionNumber, RejectedTextsQuoteTheWholeText) {
    // The exponent limit holds even for a zero mantissa: 0E5000 fails here while 0E4999 parses
    // above. 1.2E4932 is just beyond the largest finite value. The split literal ends the hex
    // escape before the digit 1, and the explicit length 2 keeps the embedded NUL.
    const std::string rejected[] = {
        "",
        "-",
        "+",
        " ",
        "1.5\r\n",
        "\t1.5",
        "1.5\n",
        "1,5",
        "\xEF\xBB\xBF"
        "1.5",
        "1.2.3",
        "1.5a",
        "e5",
        "E",
        "INF",
        "NAN",
        "0x1A",
        "1 .5",
        "- 1",
        "1E5000",
        "0E5000",
        "1E4999",
        "1.2E4932",
        "1\xC2\xA0",
        "++1",
        "1e+-2",
        "1'000",
        std::string("1\0", 2),
    };
    for (const auto& text : rejected) {
        try {
            parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const base::Failure& f) {
            EXPECT_EQ(f.message(), "'" + text + "' ist kein gültiger Gleitkommawert");
        }
    }
}

// Versions compare as numbers, not by dotted parts: 1.10 equals 1.1, so it is not offered to 1.9.
// Equal values, including -0 and 0, give no offer.
TEST(VersionNumber, ComparisonRule) {
    struct Case {
        const char* installed;
        const char* newest;
        bool offered;
    };
    const Case cases[] = {
        {"1.1", "1.10", false}, {"2", "2.0", false},  {"20E-1", "2", false}, {"1.9", "1.10", false},
        {"1.1", "1.2", true},   {"1.4", "1.5", true}, {"-0", "0", false},    {"-1", ".", true},
        {"1.5", "1.4", false},  {"-2", "-1.5", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_offered(parse(c.installed), parse(c.newest)), c.offered)
            << c.installed << " < " << c.newest;
}

} // namespace
} // namespace kolbrin::update
