// The terminal front end's input, read a line at a time, with a wait for a line that a question
// can poll beside other work (terminal_input_posix.cpp, terminal_input_win32.cpp).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace kolbrin::app {

// Reads the descriptor under `in` directly, with a buffer of its own: nothing else reads it.
// Not thread-safe.
class TerminalInput {
public:
    explicit TerminalInput(std::FILE* in);

    // Waits up to `limit` for a whole line or the end of input: true when read_line() would return
    // at once.
    bool wait(std::chrono::milliseconds limit);
    // The next line without its line feed; false at the end of input with nothing read.
    bool read_line(std::string& line);

private:
    bool line_ready() const;
    // Reads what is there, waiting up to `limit` for something; false when nothing came.
    bool fill(std::chrono::milliseconds limit);

    int fd_;
    std::string buffer_;
    bool ended_ = false;
};

} // namespace kolbrin::app
