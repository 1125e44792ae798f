// Portable code only.
#include "app/start_watch.hpp"

namespace kolbrin::app {

// until_ is computed from started_, which works because the header declares started_ first;
// swapping the two there would read an unset time.
StartWatch::StartWatch(RunContext& run, std::unique_ptr<StartedProgram> program, std::string version,
                       std::string previous, bool with_rights)
    : run_(run), program_(std::move(program)), started_(run.pacing.now()), until_(started_ + start_watch),
      version_(std::move(version)), previous_(std::move(previous)), with_rights_(with_rights) {}

StartWatch::State StartWatch::poll() {
    if (state_ != State::running) return state_;
    // Asked before the deadline is looked at, so a crash first seen by a late poll still counts as
    // failed, not as stays.
    const auto status = program_->ended();
    const auto after = seconds_text(run_.pacing.now() - started_);
    if (!status) {
        // Strictly less: a program still running exactly at until_ already stays.
        if (run_.pacing.now() < until_) return state_;
        run_.log.line("Kolbrin! läuft nach " + after + " noch: das Update bleibt");
        return state_ = State::stays;
    }
    if (status->normal()) {
        run_.log.line("Kolbrin! wurde nach " + after + " mit " + status->text() +
                      " beendet: das Update bleibt");
        return state_ = State::stays;
    }
    run_.log.line("Kolbrin! " + version_ + " endete " + after + " nach dem Start mit " + status->text() +
                  ": das Update wird zurückgenommen");
    return state_ = State::failed;
}

// Without rights, the session must still hold its installation: after release(), installation()
// would dereference null. With rights, the return comes before that access.
void keep_update(RunContext& run, Session& session, bool with_rights) {
    if (with_rights) return;
    session.installation().clear_watching();
    const auto step = run.pacing.now();
    session.installation().clean_up();
    run.log.line("Aufgeräumt: " + seconds_text(run.pacing.now() - step));
}

} // namespace kolbrin::app
