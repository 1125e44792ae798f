// Portable code only: the running instances of the main program asked to close and watched while
// the updater waits for them, with the log of what became of each.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/frontend.hpp"
#include "app/run_log.hpp"
#include "process/stop_main_program.hpp"

namespace kolbrin::app {

// How often the processes are walked again while the updater waits, so that an instance started
// meanwhile (or a helper of Kolbrin's) is met and asked too.
inline constexpr std::chrono::milliseconds close_walk_interval{250};
// How often a wait looks whether the instances have ended, the window handled each time.
inline constexpr std::chrono::milliseconds close_wait_slice{10};

// "Kolbrin! (Prozess N)", or "(Prozess unbekannt)" for one that ended before its id was read.
std::string process_name(const std::optional<std::uint32_t>& id);

// Every instance met is given the whole wait: only the instances the updater could stop count
// (another user's is left alone and said so in the log once). Times are the front end's clock.
// Not thread-safe.
class Closing {
public:
    Closing(std::unique_ptr<process::CloseRequest> request, Frontend& frontend, RunLog& log);

    // Waits up to `limit`, the window handled every close_wait_slice, until every instance that
    // could be stopped has ended. True when none runs.
    bool wait(std::chrono::steady_clock::duration limit);
    // Whether every instance that could be stopped has ended, walking again when they have (and
    // otherwise every close_walk_interval): the condition that closes the question.
    bool settled();
    // Walks again at once; true when it met an instance that could be stopped.
    bool met_more();
    // Logs `text` for each instance that could be stopped and still runs ("wird zwangsweise
    // beendet"), once; what has ended meanwhile is logged as ended instead.
    void log_still_running(const std::string& text);
    // The indices of the instances that could be stopped and had not ended at the last look.
    std::vector<std::size_t> still_running() const;
    bool has_ended(std::size_t index) { return request_->has_ended(index); }

private:
    struct Watched {
        std::chrono::steady_clock::time_point met;
        bool ended = false;
        bool logged = false;
    };
    void walk();
    bool note_ended();
    bool counts(std::size_t index) const;

    std::unique_ptr<process::CloseRequest> request_;
    Frontend& frontend_;
    RunLog& log_;
    std::vector<Watched> watched_; // one for each of request_->instances()
    std::chrono::steady_clock::time_point next_walk_{};
};

} // namespace kolbrin::app
