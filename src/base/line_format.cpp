// Portable code only.
#include "base/line_format.hpp"

namespace kolbrin::base {

// Takes the text line by line, the header first and then the body until "end", and stops at the
// first refusal, whose line number and reason go to the caller's error.
bool read_line_format(std::string_view text, ParseError* error, const LineReader& header, std::size_t fixed,
                      const LineReader& line) {
    std::size_t number = 0;
    bool headed = false, ended = false;
    const auto refuse = [&](const char* reason) {
        if (error != nullptr) *error = {number, reason};
        return false;
    };
    while (!text.empty()) {
        std::string_view current;
        ++number;
        if (!take_line(text, current)) return refuse("abgeschnitten");
        if (ended) return refuse("nach dem Ende");
        const char* refused = nullptr;
        if (!headed) {
            refused = header(current);
            headed = true;
        } else if (number - 1 > fixed && current == "end") {
            ended = true;
        } else {
            refused = line(current);
        }
        if (refused != nullptr) return refuse(refused);
    }
    ++number;
    if (!ended) return refuse(headed ? "kein Ende" : "leer");
    return true;
}

} // namespace kolbrin::base
