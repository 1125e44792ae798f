// Portable code only: the one place where digits become numbers, with the strictness each text
// has: the updater's own files write a number one way only (no leading zero), HTTP's numbers come
// as RFC 9110 allows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kolbrin::base {

enum class LeadingZeros { refused, allowed };

// The number the decimal digits of `text` (and nothing else) write; nullopt for no digits,
// another character, a leading zero where they are refused ("0" itself is a number), or a value
// above `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, LeadingZeros zeros,
                                           std::uint64_t max = UINT64_MAX);
// The same with leading zeros allowed and any value beyond the largest taken as the largest: a
// length that is absurd is still a length.
std::optional<std::uint64_t> parse_decimal_saturating(std::string_view text);

// The value of one hexadecimal digit, -1 for any other character; upper-case letters count only
// where `upper_case` is allowed.
int hex_digit(char c, bool upper_case = true);
// Hexadecimal digits in either case (and nothing else) as a number, at most 16 of them.
std::optional<std::uint64_t> parse_hex(std::string_view text);

} // namespace kolbrin::base
