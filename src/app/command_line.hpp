// Portable code only: the program's command line as Windows hands it over in one piece.
#pragma once

#include <string>
#include <string_view>

namespace kolbrin::app {

// Argument `index` (0 is the program) of a command line: arguments are separated by blanks and
// control characters, double quotes group blanks into one argument and are removed (there is
// no escape for a quote), an empty pair of quotes before an argument is skipped, and an absent
// argument reads as the empty text.
std::string command_line_argument(std::string_view command_line, int index);

} // namespace kolbrin::app
