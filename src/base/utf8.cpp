// Portable code only.
#include "base/utf8.hpp"

namespace kolbrin::base {

// Decodes UTF-8 one code point at a time, and builds the conversions to clean UTF-8 and to UTF-16
// on that single step. The step needs at to be inside the text and returns a length of at least 1,
// so the loops that advance by it come to an end. A malformed sequence costs one byte only, so E2
// 41 reads as U+FFFD followed by "A".
CodePoint next_code_point(std::string_view text, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t length = c < 0x80           ? 1
                               : (c >> 5) == 0x6  ? 2
                               : (c >> 4) == 0xE  ? 3
                               : (c >> 3) == 0x1E ? 4
                                                  : 0;
    // The lead byte gives its low bits and each continuation byte six more: C3 A9 starts as 3 and
    // becomes 3 * 64 + 0x29 = 0xE9.
    char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = length != 0 && at + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
        const unsigned char continuation = static_cast<unsigned char>(text[at + k]);
        ok = (continuation & 0xC0) == 0x80;
        cp = (cp << 6) | (continuation & 0x3F);
    }
    // Indexed by length, the lowest value that needs that many bytes. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= smallest[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    return ok ? CodePoint{cp, length} : CodePoint{0xFFFD, 1};
}

// Does not check c: surrogates and values beyond U+10FFFF are the caller's to keep out. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string well_formed_utf8(std::string_view text) {
    std::string out;
    // A first guess only: each malformed byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint cp = next_code_point(text, at);
        // The length tells a malformed byte from a U+FFFD really present in the text, which is
        // three bytes long and is copied below.
        if (cp.length == 1 && cp.value == 0xFFFD) {
            append_utf8(out, 0xFFFD); // a malformed byte
        } else {
            out.append(text.substr(at, cp.length));
        }
        at += cp.length;
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint cp = next_code_point(text, at);
        if (cp.value >= 0x10000) {
            // A surrogate pair carries the value less 0x10000, ten bits in each half: U+1F600
            // leaves 0xF600, which gives D83D and DE00.
            out += static_cast<char16_t>(0xD800 + ((cp.value - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp.value - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp.value);
        }
        at += cp.length;
    }
    return out;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint cp = next_code_point(text, at);
        // Must count as utf8_to_utf16 writes: two units from U+10000 up, one for anything else.
        units += cp.value >= 0x10000 ? 2 : 1;
        at += cp.length;
    }
    return units;
}

} // namespace kolbrin::base
