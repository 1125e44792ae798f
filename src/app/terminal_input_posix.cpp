// POSIX only: the input descriptor polled, then read.
#include "app/terminal_input.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kolbrin::app {

TerminalInput::TerminalInput(std::FILE* in) : fd_(::fileno(in)) {}

// A negative limit waits for as long as it takes.
bool TerminalInput::fill(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, limit.count() < 0 ? -1 : static_cast<int>(limit.count()));
    if (polled == 0 || (polled < 0 && errno == EINTR)) return false;
    char chunk[4096];
    const ssize_t n = polled < 0 ? -1 : ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return false;
    if (n <= 0) { // the end of input, or input that cannot be read: no more answers come
        ended_ = true;
        return true;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

} // namespace kolbrin::app
