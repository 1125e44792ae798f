// Portable code only.
#include "app/closing.hpp"

namespace kolbrin::app {

using process::Reach;

// Tracks the running instances of a close request until the ones that count have ended. walk asks
// the request for newly met instances and adds a record for them, note_ended marks and logs those
// that have ended, and settled combines both for wait. An index means the same instance in
// watched_ and in the request's instances, so records are appended and not removed.
std::string process_name(const std::optional<std::uint32_t>& id) {
    return "Kolbrin! (Prozess " + (id ? std::to_string(*id) : std::string("unbekannt")) + ")";
}

Closing::Closing(std::unique_ptr<process::CloseRequest> request, Frontend& frontend, RunLog& log)
    : request_(std::move(request)), frontend_(frontend), log_(log) {}

// Instances without a window count too: they cannot be asked, but the wait still covers them.
bool Closing::counts(std::size_t index) const {
    return request_->instances()[index].reach != Reach::other_user;
}

void Closing::walk() {
    for (const std::size_t i : request_->walk()) {
        // Resizing keeps the existing records and gives new ones the current time, from which the
        // logged duration is measured.
        watched_.resize(request_->instances().size(), Watched{frontend_.now()});
        const process::Instance& instance = request_->instances()[i];
        if (instance.reach == Reach::other_user) {
            log_.line(process_name(instance.id) + " gehört einem anderen Benutzer und bleibt unberührt");
            watched_[i].logged = true;
        } else if (instance.reach == Reach::no_window) {
            // logged stays false here, so the later end or forced stop still gets its own line.
            log_.line(process_name(instance.id) + " hat kein Fenster und kann nicht gebeten werden");
        }
    }
    next_walk_ = frontend_.now() + close_walk_interval;
}

// Looks at every instance not yet seen to end; true when none that counts runs. Each one that
// ended is logged as it is seen.
bool Closing::note_ended() {
    bool all = true;
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        Watched& w = watched_[i];
        if (!counts(i) || w.ended) continue;
        if (!request_->has_ended(i)) {
            all = false;
            continue;
        }
        w.ended = true;
        // An instance that log_still_running has already reported ends without a second line.
        if (!w.logged) {
            const process::Instance& instance = request_->instances()[i];
            log_.line(process_name(instance.id) +
                      (instance.reach == Reach::asked ? " hat sich auf die Bitte hin beendet, nach "
                                                      : " hat sich beendet, nach ") +
                      seconds_text(frontend_.now() - w.met));
            w.logged = true;
        }
    }
    return all;
}

bool Closing::settled() {
    bool all = note_ended();
    // Nothing left running also triggers a walk, so that an instance started meanwhile is not
    // missed; before the first walk the list is empty, so the first call walks as well.
    if (all || frontend_.now() >= next_walk_) {
        walk();
        all = note_ended();
    }
    return all;
}

bool Closing::wait(std::chrono::steady_clock::duration limit) {
    const auto deadline = frontend_.now() + limit;
    for (;;) {
        // Looking before checking the deadline means that even a limit of zero gets one look.
        if (settled()) return true;
        if (frontend_.now() >= deadline) return false;
        frontend_.pump();
        frontend_.sleep(close_wait_slice);
    }
}

bool Closing::met_more() {
    const std::size_t before = watched_.size();
    walk();
    for (std::size_t i = before; i < watched_.size(); ++i)
        if (counts(i)) return true;
    return false;
}

void Closing::log_still_running(const std::string& text) {
    note_ended();
    for (const std::size_t i : still_running()) {
        if (watched_[i].logged) continue;
        log_.line(process_name(request_->instances()[i].id) + " " + text);
        watched_[i].logged = true;
    }
}

std::vector<std::size_t> Closing::still_running() const {
    std::vector<std::size_t> running;
    for (std::size_t i = 0; i < watched_.size(); ++i)
        if (counts(i) && !watched_[i].ended) running.push_back(i);
    return running;
}

} // namespace kolbrin::app
