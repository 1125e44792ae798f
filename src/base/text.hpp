// Portable code only: the small text helpers the protocol parsers share. ASCII rules only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::base {

// Without blanks and control characters (codes up to 32) at either end.
std::string_view trim(std::string_view s);
// Without blanks and tabs at either end (the WSP of RFC 6265 and of key lists).
std::string_view trim_blanks(std::string_view s);
// "A" to "Z" as "a" to "z", everything else unchanged.
std::string lower_ascii(std::string_view s);
bool equals_ignoring_case(std::string_view a, std::string_view b);
// The text between quotation marks, as messages quote names.
std::string quoted(std::string_view text);
bool contains_ignoring_case(std::string_view haystack, std::string_view needle);
// The text with every control character but the line feed (C0, DEL, and C1 as UTF-8 writes it)
// as "\xHH", two upper-case hexadecimal digits of its code: outside text shown in a terminal or
// written to a log can then neither move the cursor nor set a title nor change colours.
std::string escape_controls(std::string_view text);
// The first line of `text` without its line feed, removed from `text`; false (and `text` left
// as it is) when no line feed ends one: the line parsers' view of a text cut off.
bool take_line(std::string_view& text, std::string_view& line);
// The value of a line "NAME VALUE" (one blank between, a value of at least one character), where the
// line has that name: the fields of the updater's signed texts.
std::optional<std::string_view> line_field(std::string_view line, std::string_view name);
// The parts of `text` between the separators (one part for a text without any).
std::vector<std::string_view> split(std::string_view text, char separator);
// Why a text of the updater's own (a journal, a record, a manifest) did not parse: the line (from
// 1; 0 for the text as a whole) and the reason, in German for the run's log.
struct ParseError {
    std::size_t line = 0;
    std::string reason;
    // "Zeile N: reason", or the reason alone.
    std::string text() const;
};

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace kolbrin::base
