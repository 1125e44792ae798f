// Portable code only.
#include "app/main_program.hpp"

#include <algorithm>
#include <vector>

#include "app/pacing.hpp"

namespace kolbrin::app {

MainProgram::MainProgram(Processes& processes, Frontend& frontend, RunLog& log, std::string directory,
                         bool starts)
    : processes_(processes), frontend_(frontend), log_(log), directory_(std::move(directory)),
      starts_(starts) {}

bool MainProgram::running() {
    return processes_.main_program_running(main_program_image_name);
}

std::unique_ptr<Closing> MainProgram::ask_to_close(bool leave_group) {
    // Whatever note the leaving returns is logged before the request to close goes out; an empty
    // one leaves no line.
    if (leave_group)
        if (const std::string note = processes_.leave_main_program_group(); !note.empty()) log_.line(note);
    return std::make_unique<Closing>(processes_.request_to_close(main_program_image_name), frontend_, log_);
}

void MainProgram::end(StopPolicy policy, const std::string& forced) {
    const bool recovering = policy == StopPolicy::stop_whatever_it_answers;
    const auto closing = ask_to_close(recovering);
    // The wait's result decides differently by policy: with stop_what_still_runs a successful wait
    // returns here and nothing is stopped, while recovery goes on to stop() even then. `forced` is
    // logged only after a wait that failed, so a recovery in which every instance closed in time
    // stops without that line.
    if (closing->wait(recovering ? close_wait : late_close_wait)) {
        if (!recovering) return;
    } else {
        closing->log_still_running(forced);
    }
    stop(true);
}

CloseOutcome MainProgram::close_asking_user() {
    CloseOutcome outcome{CloseOutcome::How::closed, ask_to_close(true)};
    Closing& closing = *outcome.closing;
    for (;;) {
        // Each round waits on the same Closing, so "keep waiting" grants another close_wait
        // without sending a second request.
        if (closing.wait(close_wait)) return outcome;
        switch (
            frontend_.ask_still_running(still_running_question, [&closing] { return closing.settled(); })) {
        // `how` still holds the `closed` it was initialised with, so this outcome equals that of a
        // successful wait.
        case Frontend::StillRunning::settled:
            log_.line("Kolbrin! hat sich beendet, während die Frage offen war");
            return outcome;
        case Frontend::StillRunning::stop_now:
            // Terminating a program that still has unsaved work loses it: only with the user's consent.
            closing.log_still_running("wird zwangsweise beendet");
            outcome.how = CloseOutcome::How::stop;
            return outcome;
        case Frontend::StillRunning::cancel:
            outcome.how = CloseOutcome::How::cancel;
            return outcome;
        case Frontend::StillRunning::keep_waiting:
            log_.line("Es wird weiter gewartet");
            break;
        }
    }
}

void MainProgram::stop(bool wait) {
    for (int i = 0; i < 3; ++i)
        processes_.stop_main_program(main_program_image_name);
    if (wait) wait_for_exit();
}

void MainProgram::wait_for_exit() {
    processes_.wait_for_main_program_exit(main_program_image_name);
}

void MainProgram::stop_late_starts(Closing& closing) {
    if (!closing.met_more()) return;
    log_.line("Kolbrin! wurde nach dem Beenden wieder gestartet");
    if (!closing.wait(late_close_wait)) {
        closing.log_still_running("wird zwangsweise beendet");
        // No wait inside stop(), because wait_for_exit() below follows on both paths, whether the
        // instances closed by themselves or were terminated.
        stop(false);
    }
    wait_for_exit();
}

std::unique_ptr<StartedProgram> MainProgram::start(const std::string& why) {
    if (!starts_) {
        log_.line("Kolbrin! wird vom Updater ohne Administratorrechte gestartet");
        return nullptr;
    }
    if (running()) {
        log_.line("Kolbrin! läuft bereits und wird nicht noch einmal gestartet");
        return nullptr;
    }
    if (!why.empty()) log_.line(why);
    return processes_.start_main_program(directory_);
}

std::optional<RestartWatch> MainProgram::start_or_watch(std::unique_ptr<Closing> closing,
                                                        const std::string& why) {
    // nullopt means only that there is nothing to watch: start() may still have declined, as it
    // does where `starts_` is false.
    if (!running()) {
        start(why);
        return std::nullopt;
    }
    // The deadline counts from this call, not from the moment restart_when_ended() begins.
    return RestartWatch{std::move(closing), frontend_.now() + cancelled_close_watch};
}

void MainProgram::restart_when_ended(RestartWatch watch) {
    const std::string why = "Kolbrin! hat sich nach dem Abbruch doch beendet und wird wieder gestartet";
    if (!watch.closing) {
        while (running() && frontend_.now() < watch.until)
            frontend_.sleep(watch_slice);
        // Asked again because the loop also ends at the deadline, with the program perhaps still
        // running.
        if (!running()) start(why);
        return;
    }
    // These are indexes into `watch.closing`, which has_ended() takes back, so that object must
    // outlive the loop.
    std::vector<std::size_t> watched = watch.closing->still_running();
    while (!watched.empty() && frontend_.now() < watch.until) {
        const auto ended = std::remove_if(watched.begin(), watched.end(),
                                          [&](std::size_t i) { return watch.closing->has_ended(i); });
        if (ended != watched.end()) {
            watched.erase(ended, watched.end());
            // One watched instance ending is not enough. With {0, 2} watched, 2 ending while 0
            // runs leaves {0} and starts nothing; once 0 ends too, the program is started, unless
            // another instance runs by then, in which case the emptied list ends the watch.
            if (!running()) {
                start(why);
                break;
            }
            continue;
        }
        frontend_.sleep(watch_slice);
    }
}

} // namespace kolbrin::app
