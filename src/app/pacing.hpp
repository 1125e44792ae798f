// Portable code only: how the run shows where it is and paces itself: the status line, the window
// kept alive, sleeps and countdowns. Nothing here acts on the run: a wait is handed what it should
// look at in each slice (a Ticker), stops as soon as that has ended, and leaves what follows from
// it to the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/frontend.hpp"

namespace kolbrin::app {

// While a request or the preparation runs, the window handles its events at least this often.
inline constexpr std::chrono::milliseconds pump_interval{50};
// How often a watch looks.
inline constexpr std::chrono::milliseconds watch_slice{100};

// Thrown while an exchange or the preparation runs when the user closed the window: the update
// ends as a Cancel does. Not a std::exception, so that no handler takes it for a failure.
struct Cancelled {};

// What a wait looks at in each of its slices (the watch of the new release's start): true once
// there is nothing more to look at.
class Ticker {
public:
    virtual ~Ticker() = default;
    virtual bool tick() = 0;
};

// "<text> (n)" counting down from `from` to 0, one second a step. A wait can leave it part-way:
// it goes on from there.
struct Countdown {
    Countdown(std::string shown, int start) : text(std::move(shown)), from(start) {}
    std::string text;
    int from;
    int n = -1;                                    // the number the step under way leads to
    std::optional<std::chrono::milliseconds> left; // of that step's second, where a wait was left
};

class Pacing {
public:
    Pacing(Frontend& frontend, std::string status);

    // The status line's text, visible from the next pump.
    void set_status(const std::string& text);
    const std::string& status() const { return status_; }
    void pump() { frontend_.pump(); }
    void sleep(std::chrono::milliseconds duration) { frontend_.sleep(duration); }
    std::chrono::steady_clock::time_point now() const { return frontend_.now(); }
    // Called while an exchange or the preparation runs: the window stays alive (a pump every
    // pump_interval), and a close the user asked for throws Cancelled.
    void keep_alive();

    // Sleeps `duration`: in one piece without a ticker, else in slices of watch_slice with a tick
    // after each. Where the ticker ends before the time is over, returns at once with the time
    // left (the caller acts on what it found, then rests it); nullopt when the time ran out.
    std::optional<std::chrono::milliseconds> wait(std::chrono::milliseconds duration, Ticker* ticker);
    // What follows a wait the ticker left: a pump, and the time left as one sleep.
    void rest(std::chrono::milliseconds left);
    // Runs the countdown on, a pump before each second; the text with 0 is set but never shown,
    // as the window closes right after it. True once it has reached 0 and the window was asked to
    // close; false where `ticker` ended part-way (the next call goes on from there).
    bool count_down(Countdown& countdown, Ticker* ticker);
    // Asks the front end to end the application once the running handler has returned.
    void close_window() { frontend_.close(); }

private:
    Frontend& frontend_;
    std::string status_;
    std::chrono::steady_clock::time_point last_pump_{};
};

} // namespace kolbrin::app
