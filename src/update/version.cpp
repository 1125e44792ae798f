// Portable code only.
#include "update/version.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace kolbrin::update {
namespace {

// Exponent digits are read while the exponent so far is below this; a digit after that
// makes the text invalid.
constexpr int exponent_digit_limit = 500;
// Scales up to this magnitude are applied as one operation with the nearest extended power of
// ten; larger ones are applied exactly and rounded once.
constexpr int largest_tabled_scale = 31;

[[noreturn]] void invalid(std::string_view text) {
    throw base::Failure("'" + std::string(text) + "' ist kein gültiger Gleitkommawert");
}

} // namespace

VersionNumber parse_version_number(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };

    while (at(i) == ' ')
        ++i;

    bool negative = false;
    if (at(i) == '+' || at(i) == '-') negative = text[i++] == '-';

    // Integer part and fraction accumulate into one integer m, rounded as the x87 would.
    Extended m;
    bool m_valid = true;
    bool any_mantissa = false;
    long long fraction_digits = 0;
    auto take_digit = [&](char c) {
        if (m_valid) {
            auto next = times_ten_plus(m, static_cast<unsigned>(c - '0'));
            if (next)
                m = *next;
            else
                m_valid = false; // overflowed: the whole value is out of range
        }
    };
    while (base::is_digit(at(i))) {
        take_digit(text[i++]);
        any_mantissa = true;
    }
    if (at(i) == '.') {
        ++i;
        any_mantissa = true;
        while (base::is_digit(at(i))) {
            take_digit(text[i++]);
            ++fraction_digits;
        }
    }
    if (!any_mantissa) invalid(text);

    int exponent = 0;
    if (at(i) == 'E' || at(i) == 'e') {
        ++i;
        bool exponent_negative = false;
        if (at(i) == '+' || at(i) == '-') exponent_negative = text[i++] == '-';
        while (base::is_digit(at(i)) && exponent < exponent_digit_limit)
            exponent = exponent * 10 + (text[i++] - '0');
        if (base::is_digit(at(i))) invalid(text);
        if (exponent_negative) exponent = -exponent;
    }

    while (at(i) == ' ')
        ++i;
    if (i != n || !m_valid) invalid(text);

    // Fraction digits can number in the millions, so the scale is kept wide until it is clamped.
    const long long scale = exponent - fraction_digits;
    std::optional<Extended> value;
    if (m.is_zero()) {
        value = m;
    } else if (scale >= 0 && scale <= largest_tabled_scale) {
        value = multiply(m, power_of_ten(static_cast<unsigned>(scale)));
    } else if (scale < 0 && scale >= -largest_tabled_scale) {
        value = divide(m, power_of_ten(static_cast<unsigned>(-scale)));
    } else {
        value = scale_exactly(m, static_cast<int>(std::max(-100000LL, std::min(100000LL, scale))));
    }
    if (!value) invalid(text);
    value->negative = negative;
    return *value;
}

bool update_offered(const VersionNumber& installed, const VersionNumber& newest) {
    return compare(installed, newest) < 0;
}

} // namespace kolbrin::update
