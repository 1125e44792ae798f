// Portable code only: an exact software model of the x87 double-extended format, so that
// version numbers compare bit-identically whatever `long double` a compiler provides.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace kolbrin::update {

// Sign, 15-bit biased exponent and 64-bit significand with its explicit integer bit, laid out
// as the x87 keeps them. Zero and subnormal values have the biased exponent 0; the all-ones
// exponent (infinities and NaNs) is never produced: a result out of range is no value at all.
struct Extended {
    bool negative = false;
    std::uint16_t exponent = 0;
    std::uint64_t significand = 0;

    static constexpr int bias = 16383;
    static constexpr int max_biased = 0x7FFE;

    bool is_zero() const { return significand == 0; }
    // The same bits; +0 and -0 differ here but not in compare().
    friend bool operator==(const Extended&, const Extended&) = default;
};

// Numeric order of two values (-0 equals +0).
std::strong_ordering compare(const Extended& a, const Extended& b);

// Hexadecimal image "sign:exponent:significand", for test failure messages.
std::string to_hex(const Extended& x);

// The value m * 10 + digit for an integer-valued m, rounded to nearest-even; nullopt on overflow.
std::optional<Extended> times_ten_plus(const Extended& m, unsigned digit);

// The nearest value to 10^n (n >= 0), as one correctly rounded constant.
Extended power_of_ten(unsigned n);

// One correctly rounded multiplication / division of two values; nullopt on overflow.
std::optional<Extended> multiply(const Extended& a, const Extended& b);
std::optional<Extended> divide(const Extended& a, const Extended& b);

// m * 10^scale, computed exactly and rounded once; nullopt on overflow.
std::optional<Extended> scale_exactly(const Extended& m, int scale);

} // namespace kolbrin::update
