// Portable code only: the new release's Kolbrin watched after its start, and what follows the
// watch: the update kept (the backups go), or undone where the release did not start.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/pacing.hpp"
#include "app/run_context.hpp"
#include "app/session.hpp"

namespace kolbrin::app {

// One that ends within start_watch by a crash or with an exit code other than 0 did not start.
// A Ticker: a wait looks at it in each slice, and stops once its end is known.
class StartWatch : public Ticker {
public:
    enum class State { running, stays, failed };
    // `version`: the release installed; `previous`: the one it replaced; `with_rights`: installed
    // by an instance with administrator rights, which undoes it.
    StartWatch(RunContext& run, std::unique_ptr<StartedProgram> program, std::string version,
               std::string previous, bool with_rights);
    // Looks once; logs the end the first time it is found. Stays once it is not running.
    State poll();
    bool tick() override { return poll() != State::running; }

    const std::string& version() const { return version_; }
    const std::string& previous() const { return previous_; }
    bool with_rights() const { return with_rights_; }

private:
    RunContext& run_;
    std::unique_ptr<StartedProgram> program_;
    std::chrono::steady_clock::time_point started_, until_;
    std::string version_, previous_;
    bool with_rights_;
    State state_ = State::running;
};

// The update stays: the backups go (those of an update with administrator rights at the next such
// run).
void keep_update(RunContext& run, Session& session, bool with_rights);

// The new release does not start: what still runs of it is stopped, the installation goes back to
// the release before from the backups the commit kept, the version is never offered again, the
// previous Kolbrin is started once, and the user told. An undo that cannot finish leaves its
// journal and backups for the next start, which completes it before anything else; no Kolbrin is
// started on the mixed files meanwhile.
void undo_failed_start(RunContext& run, Session& session, const StartWatch& watch);

} // namespace kolbrin::app
