// Portable code only.
#include "base/numbers.hpp"

#include "base/text.hpp"

namespace kolbrin::base {

// Turns text into unsigned 64-bit numbers, one digit at a time from the left, and gives nullopt as
// soon as a character does not belong. The decimal readers differ in what they do with a value
// that is too large: one refuses it, the other holds it at the maximum. The hexadecimal reader
// needs no such test, because it bounds the length instead.
std::optional<std::uint64_t> parse_decimal(std::string_view text, LeadingZeros zeros, std::uint64_t max) {
    if (text.empty() || (zeros == LeadingZeros::refused && text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<std::uint64_t> parse_decimal_saturating(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since a wrapped result could not be told from a real one.
        // Once n is at the maximum it stays there, but the loop goes on, so a stray character
        // after many digits is still refused.
        n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
    }
    return n;
}

int hex_digit(char c, bool upper_case) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper case is allowed by default, which is how parse_hex comes to take both cases.
    if (upper_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
    // Sixteen digits of 4 bits fill the 64 bits exactly. Leading zeros count towards the length,
    // so seventeen zeros are refused.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        const int v = hex_digit(c);
        if (v < 0) return std::nullopt;
        n = n * 16 + static_cast<std::uint64_t>(v);
    }
    return n;
}

} // namespace kolbrin::base
