// Portable code only.
#include "app/pacing.hpp"

#include <algorithm>

namespace kolbrin::app {

using namespace std::chrono_literals;

// Sends a run's status text, event pumping and sleeps through one Frontend. The status is kept
// here and passed on at each change. Long work calls keep_alive, which ends it by throwing
// Cancelled, while count_down builds on wait and parks an interrupted second in the Countdown for
// its next call.
Pacing::Pacing(Frontend& frontend, std::string status) : frontend_(frontend), status_(std::move(status)) {
    frontend_.set_status(status_);
}

void Pacing::set_status(const std::string& text) {
    status_ = text;
    frontend_.set_status(text);
}

void Pacing::keep_alive() {
    const auto now = frontend_.now();
    if (now - last_pump_ >= pump_interval) {
        last_pump_ = now;
        pump();
    }
    // Checked on every call, even one too soon after the last pump to pump again.
    if (frontend_.close_requested()) throw Cancelled{};
}

std::optional<std::chrono::milliseconds> Pacing::wait(std::chrono::milliseconds duration, Ticker* ticker) {
    if (ticker == nullptr) {
        frontend_.sleep(duration);
        return std::nullopt;
    }
    for (auto left = duration; left > 0ms;) {
        const auto slice = std::min(left, watch_slice);
        frontend_.sleep(slice);
        left -= slice;
        // The slice is already subtracted: of 1000 ms, a tick that ends after the third slice
        // returns 700 ms, and one after the last returns 0 ms, not nullopt.
        if (ticker->tick()) return left;
    }
    return std::nullopt;
}

void Pacing::rest(std::chrono::milliseconds left) {
    pump();
    if (left > 0ms) frontend_.sleep(left);
}

bool Pacing::count_down(Countdown& c, Ticker* ticker) {
    const auto shown = [&c] { return c.text + " (" + std::to_string(c.n) + ")"; };
    if (c.n < 0) {
        c.n = c.from;
        set_status(shown());
        --c.n;
        pump();
    } else if (c.left) { // a second a wait left: its rest
        rest(*c.left);
        c.left.reset();
        set_status(shown());
        if (c.n == 0) {
            close_window();
            return true;
        }
        --c.n;
        pump();
    }
    for (;;) {
        if (const auto left = wait(1000ms, ticker)) {
            c.left = left;
            return false;
        }
        set_status(shown());
        if (c.n == 0) break;
        --c.n;
        pump();
    }
    close_window();
    return true;
}

} // namespace kolbrin::app
