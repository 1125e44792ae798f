// Portable code only: reading UTF-8, where malformed bytes never fail but become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kolbrin::base {

// The code point at `at` and its length in bytes; a byte that does not begin a well-formed
// sequence (overlong, surrogate, beyond U+10FFFF, cut off) reads as U+FFFD of length 1.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
CodePoint next_code_point(std::string_view text, std::size_t at);

// Appends the UTF-8 form of code point `c`.
void append_utf8(std::string& out, char32_t c);

// The text with every malformed byte replaced by U+FFFD.
std::string well_formed_utf8(std::string_view text);

// UTF-16 code units of the text (malformed bytes as U+FFFD).
std::u16string utf8_to_utf16(std::string_view text);
// utf8_to_utf16(text).size(), without making the text.
std::size_t utf16_length(std::string_view text);

} // namespace kolbrin::base
