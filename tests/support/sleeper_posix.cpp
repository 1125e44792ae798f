// POSIX only: the stand-in's request to close is SIGTERM.
#include <chrono>
#include <csignal>
#include <thread>

#include "support/sleeper.hpp"

namespace kolbrin::test_support {
namespace {

// Waits out a minute in 1200 naps of 50 ms. The handler only sets this flag; the loop does the
// saving, because file output is not allowed in a signal handler.
volatile std::sig_atomic_t asked_to_close = 0;

} // namespace

std::string start_note() {
    return {};
}

int run_until_closed(const std::string& on_close) {
    using namespace std::chrono_literals;
    // With an empty answer neither call is made, so SIGTERM keeps its inherited disposition.
    if (on_close == "ignore") std::signal(SIGTERM, SIG_IGN);
    std::string file;
    int seconds = 0;
    if (saving(on_close, file, seconds)) std::signal(SIGTERM, [](int) { asked_to_close = 1; });
    for (std::chrono::milliseconds left = 60s; left > 0s; left -= 50ms) {
        if (asked_to_close) {
            save_document(file, seconds);
            return 0;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 3;
}

} // namespace kolbrin::test_support
