// Portable code only.
#include "app/command_line.hpp"

namespace kolbrin::app {
namespace {

// Splits a command line into arguments by hand. command_line_argument calls next_argument once per
// index, handing on the position where the last call stopped. Reading past the end yields a null
// character, which stops the scanning loops.
bool separates(char c) {
    return c != '\0' && static_cast<unsigned char>(c) <= ' ';
}

// Reads the argument starting at or after `at`; returns where reading stopped.
std::size_t next_argument(std::string_view line, std::size_t at, std::string& argument) {
    auto peek = [&](std::size_t k) { return k < line.size() ? line[k] : '\0'; };
    for (;;) {
        while (separates(peek(at)))
            ++at;
        if (peek(at) == '"' && peek(at + 1) == '"')
            at += 2;
        else
            break;
    }
    argument.clear();
    // Quotes may open in the middle of an argument: a"b c"d reads as ab cd. An unclosed quote
    // takes the rest of the line.
    while (peek(at) != '\0' && !separates(peek(at))) {
        if (peek(at) == '"') {
            ++at;
            while (peek(at) != '\0' && peek(at) != '"')
                argument += line[at++];
            if (peek(at) != '\0') ++at;
        } else {
            argument += line[at++];
        }
    }
    return at;
}

} // namespace

std::string command_line_argument(std::string_view command_line, int index) {
    std::string argument;
    std::size_t at = 0;
    for (int i = 0; i <= index; ++i) {
        at = next_argument(command_line, at, argument);
        // Nothing read and nothing left: the index lies past the last argument.
        if (argument.empty() && at >= command_line.size()) return {};
    }
    return argument;
}

} // namespace kolbrin::app
