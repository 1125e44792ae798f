// Portable code only.
#include "app/terminal_input.hpp"

namespace kolbrin::app {

// Hands out buffered input by line: fill() appends to buffer_ or sets ended_, and both wait() and
// read_line() loop on line_ready() until one of these settles it.
bool TerminalInput::line_ready() const {
    return ended_ || buffer_.find('\n') != std::string::npos;
}

bool TerminalInput::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!line_ready()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed each turn, so a line arriving in pieces does not extend the
        // limit.
        if (left.count() <= 0 || !fill(left)) return line_ready();
    }
    return true;
}

bool TerminalInput::read_line(std::string& line) {
    while (!line_ready())
        fill(std::chrono::milliseconds(-1));
    const std::size_t end = buffer_.find('\n');
    // With "a\nb" buffered and the input ended, successive calls give "a", then "b", then false.
    if (end == std::string::npos) { // the end of input
        line = std::move(buffer_);
        buffer_.clear();
        return !line.empty();
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return true;
}

} // namespace kolbrin::app
