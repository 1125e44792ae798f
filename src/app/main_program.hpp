// Portable code only: the main program's running instances as the run deals with them, in one
// service: asked to close and waited for, stopped, started again as the user, and watched after a
// cancelled close to be started again once they end. Each caller names its policy where it calls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/closing.hpp"
#include "app/frontend.hpp"
#include "app/run_log.hpp"
#include "app/services.hpp"

namespace kolbrin::app {

// How the main program ends when an undo must move its files: asked to close, given the time, and
// stopped then. Recovery stops it whatever it answered (the installation is a mix until the undo;
// three walks catch one that was starting); the release that did not start is stopped only where
// it still runs.
enum class StopPolicy { stop_whatever_it_answers, stop_what_still_runs };

// What became of the request to close before an update's commit.
struct CloseOutcome {
    enum class How {
        closed, // every instance ended
        stop,   // the user consented to stopping those that did not
        cancel, // the user cancelled the update: they keep running
    } how = How::closed;
    std::unique_ptr<Closing> closing; // the instances asked
};

// After a cancelled close, or an update with administrator rights that changed nothing while
// Kolbrin still runs: Kolbrin is started again if it ends before `until`. `closing` names the
// instances that did not close (null: whichever runs).
struct RestartWatch {
    std::unique_ptr<Closing> closing;
    std::chrono::steady_clock::time_point until;
};

class MainProgram {
public:
    // `starts`: whether this process starts the main program (one with administrator rights does
    // not: a Kolbrin started by it would run with them; the first instance, the user's, starts it).
    // `directory`: the updater's, where the main program's file is.
    MainProgram(Processes& processes, Frontend& frontend, RunLog& log, std::string directory, bool starts);

    bool running();
    // A request to every instance to close, not yet walked; the updater first leaves the main
    // program's process group where `leave_group` says so (whatever ends that group would end it).
    std::unique_ptr<Closing> ask_to_close(bool leave_group);
    // Every instance asked to close, given its time, and stopped by `policy`; `forced` is what the
    // log says of each one stopped.
    void end(StopPolicy policy, const std::string& forced);
    // Before the commit: each instance is given close_wait to close on the request; where one
    // still runs, the user decides: wait longer (the default: ending a program in the middle of its
    // save loses the document), end it now, or cancel the update. The question closes itself once
    // the last one has ended.
    CloseOutcome close_asking_user();
    // Terminates every instance, three times in a row with no pause between (one starting while the
    // first walk ran is caught by a later one), and, where `wait` says so, waits until none runs.
    void stop(bool wait);
    void wait_for_exit();
    // An instance started after the stop (the user may start it again during the pause) would run
    // from the files the commit moves: it is asked, given late_close_wait, and stopped, since the
    // user consented to the stop moments ago.
    void stop_late_starts(Closing& closing);
    // Kolbrin started with "dontupdate", as the user, where none runs (it must never run twice);
    // `why` for the log where not empty. What can be watched of it; null where it was not started,
    // or cannot be watched.
    std::unique_ptr<StartedProgram> start(const std::string& why);
    // Kolbrin started where none runs, else watched for cancelled_close_watch to be started when it
    // ends: what the end of the run then watches (nullopt where it was started).
    std::optional<RestartWatch> start_or_watch(std::unique_ptr<Closing> closing, const std::string& why);
    // The watch of a RestartWatch, once the window has gone.
    void restart_when_ended(RestartWatch watch);

private:
    Processes& processes_;
    Frontend& frontend_;
    RunLog& log_;
    std::string directory_;
    bool starts_;
};

} // namespace kolbrin::app
