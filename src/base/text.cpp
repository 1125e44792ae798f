// Portable code only.
#include "base/text.hpp"

#include <algorithm>

namespace kolbrin::base {
namespace {

// Trims, compares, quotes, escapes and cuts up text byte by byte. Letter case is folded by one
// rule for "A" to "Z", so bytes of multi-byte UTF-8 characters pass through unchanged whatever the
// locale. The functions that return views point into the caller's text, which must outlive them;
// the others build new strings.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string_view trim(std::string_view s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // trimmed as if they were control characters.
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), lower);
    return r;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](char x, char y) { return lower(x) == lower(y); }) != haystack.end();
}

std::string escape_controls(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned code = static_cast<unsigned char>(text[i]);
        // C1 controls (U+0080 to U+009F) are the bytes C2 80 to C2 9F in UTF-8.
        const bool c1 =
            code == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        // Steps over the C2 lead byte, so the pair comes out as one escape: C2 9B becomes "\x9B".
        // Any other character after C2 leaves i alone and is copied byte by byte.
        if (c1) code = static_cast<unsigned char>(text[++i]);
        if ((code < 0x20 && code != '\n') || code == 0x7F || c1) {
            out += "\\x";
            out += hex[code >> 4];
            out += hex[code & 0xF];
        } else {
            out += text[i];
        }
    }
    return out;
}

bool take_line(std::string_view& text, std::string_view& line) {
    const std::size_t eol = text.find('\n');
    // Without a line feed neither argument is touched, so a caller can tell a cut-off rest by text
    // not being empty.
    if (eol == std::string_view::npos) return false;
    line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    return true;
}

std::optional<std::string_view> line_field(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() + 1 || !line.starts_with(name) || line[name.size()] != ' ')
        return std::nullopt;
    return line.substr(name.size() + 1);
}

// Empty parts are kept: "a,,b" gives three parts, "a," gives two and an empty text gives one empty
// part. The result therefore has at least one element, and callers may read the first without a
// check.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        // With no separator left, at is npos and substr takes the whole rest as the last part.
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::string ParseError::text() const {
    return line == 0 ? reason : "Zeile " + std::to_string(line) + ": " + reason;
}

} // namespace kolbrin::base
