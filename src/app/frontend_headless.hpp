// Portable code only: the front end of a run nobody watches (update --quiet, a run that a policy
// turned off) and of the commands that only answer (update --channel, --status): no window, no
// status line, no question. What a message box would show goes to `say`: the run's log for a
// quiet run, the terminal or a message box of its own for a command.
#pragma once

#include <functional>
#include <string>

#include "app/frontend.hpp"
#include "app/updatemain.hpp"

namespace kolbrin::app {

class HeadlessFrontend : public Frontend {
public:
    using Say = std::function<void(const std::string&)>;
    explicit HeadlessFrontend(Say say = nullptr) : say_(std::move(say)) {}
    // Where message boxes go from now on (a quiet run's log exists only with its form).
    void say_with(Say say) { say_ = std::move(say); }

    void set_status(const std::string&) override {}
    void pump() override {}
    void sleep(std::chrono::milliseconds duration) override;
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void set_progress(std::uint64_t, std::uint64_t) override {}
    void end_progress() override {}
    bool close_requested() const override { return false; }
    // Nobody is there to ask: the run asked for is the answer. A quiet run never asks whether to
    // end a Kolbrin (it installs only where none runs); were it asked, nothing is ended.
    UpdateReply ask_update(const UpdateQuestion& q) override {
        return {UpdateAnswer::ok, q.check_box && q.check_box->checked};
    }
    void show() override {}
    Answer confirm(const std::string&) override { return Answer::ok; }
    StillRunning ask_still_running(const std::string&, const std::function<bool()>&) override {
        return StillRunning::cancel;
    }
    void message_box(const std::string& text) override;
    void show_error(const std::string& message) override;
    void close() override {}

    // Creation and the one activation, then what the run leaves for after it. The form's exit
    // status, or 1 after a failure that reached the error display.
    int run_application(TForm1& form);

private:
    Say say_;
};

} // namespace kolbrin::app
