// Portable code only: the installation's lock and the recovery of what an earlier run left.
#include "app/session.hpp"

#include "base/text.hpp"

namespace kolbrin::app {

using namespace std::chrono_literals;

bool Session::take(bool recover) {
    installation_ = std::make_unique<install::Installation>(run_.settings.updater_directory, run_.files);
    try {
        try {
            installation_->lock();
        } catch (const install::LockHeld&) {
            // An updater that watches the Kolbrin it started (which may have started this one)
            // gives the lock back within the watch: waited for, the window alive.
            if (!wait_for_watching_updater()) throw;
        }
        installation_->clear_watching(); // whoever watched is gone
    } catch (const base::Failure& f) {
        if (const auto* system = dynamic_cast<const install::SystemFailure*>(&f);
            system && system->denied()) {
            go_on_without_rights(f);
            return true;
        }
        run_.log.line("Die Installation ist nicht verfügbar: " + f.message());
        installation_.reset();
        run_.frontend.message_box(f.message());
        run_.pacing.close_window();
        return false;
    }
    if (!run_.log.is_open()) log_elsewhere("update.log in der Installation nicht beschrieben werden kann");
    if (recover) return recover_leftovers();
    return true;
}

// The installation belongs to somebody else (an administrator, root): the check needs no rights,
// so it goes on without the lock, and without a recovery, which this user could not carry out.
// What the run keeps goes to the user's own folder, and so does its log.
void Session::go_on_without_rights(const base::Failure& why) {
    writable_ = false;
    log_elsewhere("die Installation nicht beschrieben werden darf");
    run_.log.line("Keine Schreibrechte in der Installation (" + why.message() +
                  "): die Suche läuft ohne Sperre und ohne Wiederherstellung");
    if (installation_->leftover() != install::Installation::Leftover::none)
        run_.log.line("Ein unterbrochenes Update liegt in " + run_.settings.updater_directory +
                      install::work_folder_name +
                      "; nur wer in die Installation schreiben darf, kann es zurücknehmen");
}

std::string Session::folder() const {
    std::string folder = run_.settings.updater_directory;
    if (folder.size() > 1) folder.pop_back();
    return folder;
}

// While another updater watches the Kolbrin it started, the lock is tried again every watch_slice
// until the watch is over; true once it is taken.
bool Session::wait_for_watching_updater() {
    const auto until = installation_->watching_until(run_.system.clock.now(), start_watch);
    if (!until) return false;
    run_.log.line("Ein anderes Update beobachtet den Start von Kolbrin!; es wird darauf gewartet");
    // The wall clock gives the other updater's end; the front end's counts this wait.
    const auto waited = std::chrono::ceil<std::chrono::milliseconds>(*until - run_.system.clock.now());
    for (auto left = waited + watch_slice; left > 0ms; left -= watch_slice) {
        run_.pacing.pump();
        run_.pacing.sleep(watch_slice);
        try {
            installation_->lock();
            return true;
        } catch (const install::LockHeld&) {
        }
    }
    return false;
}

void Session::return_changed_removals() {
    for (const auto& r : installation_->return_changed_removals())
        run_.log.line("Entfällt mit der neuen Version, bleibt aber, da beim Beenden geändert: " + r.path +
                      (r.placed != r.path ? " (als " + r.placed + ")" : ""));
}

// A commit that stopped half-way is undone, with the main program stopped meanwhile (it runs from
// the mixed files); a journal that cannot be trusted is never acted on, and the main program is
// never stopped for it. Once the installation is whole, a main program that an earlier run left
// stopped is started again, and only then are the backups removed. A quiet run stops no Kolbrin
// and starts none: it leaves an unfinished commit alone while one runs (false: the run ends).
bool Session::recover_leftovers() {
    using Leftover = install::Installation::Leftover;
    RunLog& log = run_.log;
    const bool quiet = run_.settings.quiet;
    switch (installation_->leftover()) {
    case Leftover::unfinished:
        if (quiet && run_.system.processes.main_program_running(main_program_image_name)) {
            log.line("Eine abgebrochene Installation wird nicht zurückgenommen, solange Kolbrin! läuft");
            kolbrin_held_recovery_ = true;
            return false;
        }
        log.line("Eine abgebrochene Installation wird zurückgenommen");
        installation_->mark_stopping();
        // Asked first, as before an update; but whatever it answers, it is stopped then: the
        // installation is a mix until the undo.
        run_.main_program.end(StopPolicy::stop_whatever_it_answers, "wird zwangsweise beendet");
        installation_->undo_unfinished(); // a failure here goes to the error display; the journal stays
        break;
    case Leftover::unreadable: {
        const auto discarded = installation_->discard_unreadable();
        const std::string unreadable =
            "Das Protokoll eines unterbrochenen Updates ist unlesbar (" + discarded.reason + ")";
        if (!discarded.set_aside)
            log.line(unreadable + "; da noch keine Datei verschoben war, wurde der Arbeitsbereich entfernt");
        else
            log.line(
                unreadable + "; der Arbeitsbereich wurde als " + base::quoted(discarded.set_aside_as) +
                " beiseitegelegt. Die Installation kann alte und neue Dateien mischen: das nächste Update "
                "ersetzt jede Datei, doch wurde kolbrin.exe schon ersetzt, meldet Kolbrin! die neue "
                "Version und es wird kein Update angeboten");
        break;
    }
    case Leftover::finished:
        return_changed_removals();
        break;
    case Leftover::none:
    case Leftover::stray:
        break;
    }
    if (installation_->stopping_marked()) {
        if (quiet)
            log.line(
                "Kolbrin! war von einem abgebrochenen Update beendet; ohne Fenster wird es nicht gestartet");
        else
            run_.main_program.start("Kolbrin! war von einem abgebrochenen Update beendet und wird gestartet");
        installation_->clear_stopping();
    }
    installation_->recover(); // what stays: the backups, a stray staging area
    return true;
}

} // namespace kolbrin::app
