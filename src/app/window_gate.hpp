// Portable code only: the front end as the run's steps see it. It is the platform's, except while a
// run in the background has not shown its window yet: then nothing reaches the platform's front
// end but the clock and the sleeps (so that the work may run on a thread of its own), what a
// message box or the error display would show goes to the log, and every question is answered as
// its Esc would answer it.
#pragma once

#include <functional>
#include <string>

#include "app/frontend.hpp"

namespace kolbrin::app {

class WindowGate : public Frontend {
public:
    using Log = std::function<void(const std::string&)>;
    WindowGate(Frontend& platform, bool hidden, Log log)
        : platform_(platform), hidden_(hidden), log_(std::move(log)) {}

    // Whether nothing is shown yet.
    bool hidden() const { return hidden_; }
    // The window from now on.
    void show() override;

    void set_status(const std::string& text) override;
    void pump() override {
        if (!hidden_) platform_.pump();
    }
    void sleep(std::chrono::milliseconds duration) override { platform_.sleep(duration); }
    std::chrono::steady_clock::time_point now() const override { return platform_.now(); }
    void set_progress(std::uint64_t done, std::uint64_t total) override {
        if (!hidden_) platform_.set_progress(done, total);
    }
    void end_progress() override {
        if (!hidden_) platform_.end_progress();
    }
    // Without a window there is nothing to close.
    bool close_requested() const override { return !hidden_ && platform_.close_requested(); }
    UpdateReply ask_update(const UpdateQuestion& question) override;
    Answer confirm(const std::string& text) override;
    StillRunning ask_still_running(const std::string& text, const std::function<bool()>& settled) override;
    void message_box(const std::string& text) override;
    void show_error(const std::string& message) override;
    void close() override { platform_.close(); }

private:
    Frontend& platform_;
    bool hidden_;
    Log log_;
    std::string status_; // the latest status, set on the platform's once it shows
};

} // namespace kolbrin::app
