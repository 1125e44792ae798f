// Portable code only: the reader of the updater's own line formats (the journal, the record of the
// installed release, the delta's manifest): a header line naming the format, lines that must
// follow it in their order, the lines of the body, and "end", each line ended by a line feed. What
// is wrong with the frame is an error with its line, as is what a line's reader refuses.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/text.hpp"

namespace kolbrin::base {

// The first line goes to `header`; the next `fixed` lines to `line` as they come (an "end" among
// them included); then each line of the body to `line` until "end". Each reader returns why it
// refuses its line, or nullptr where it takes it. The frame's reasons: "leer" (no line at all),
// "abgeschnitten" (a last line without its line feed), "nach dem Ende" (anything after "end") and
// "kein Ende". True once the text is whole; else false, and where `error` is given the line (from
// 1; the one after the last for "leer" and "kein Ende") and the reason.
using LineReader = std::function<const char*(std::string_view line)>;
bool read_line_format(std::string_view text, ParseError* error, const LineReader& header, std::size_t fixed,
                      const LineReader& line);

} // namespace kolbrin::base
