// Portable code only: the watch of the new release's Kolbrin after its start, and the undo of a
// release that does not start (with administrator rights where it was installed with them).
#include "app/status_texts.hpp"
#include "app/updatemain.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"

namespace kolbrin::app {

// The watch of the new release's Kolbrin, at each look: true once it has ended (the time passed,
// Kolbrin ended normally, or it did not start and the update was undone).
bool TForm1::watch_start() {
    if (!start_watch_) return true;
    const auto status = start_watch_->program->ended();
    const auto after = seconds_text(frontend_.now() - start_watch_->started);
    if (!status) {
        if (frontend_.now() < start_watch_->until) return false;
        log_.line("Kolbrin! läuft nach " + after + " noch: das Update bleibt");
        end_start_watch();
        return true;
    }
    if (status->normal()) {
        log_.line("Kolbrin! wurde nach " + after + " mit " + status->text() + " beendet: das Update bleibt");
        end_start_watch();
        return true;
    }
    log_.line("Kolbrin! " + start_watch_->version + " endete " + after + " nach dem Start mit " +
              status->text() + ": das Update wird zurückgenommen");
    undo_failed_start(*status);
    return true;
}

// The update stays: the backups go.
void TForm1::end_start_watch() {
    const bool with_rights = start_watch_ && start_watch_->with_rights;
    start_watch_.reset();
    // The backups of an update with administrator rights go at the next such run.
    if (with_rights) return;
    installation_->clear_watching();
    const auto step = std::chrono::steady_clock::now();
    installation_->clean_up();
    log_.line("Aufgeräumt: " + seconds_text(std::chrono::steady_clock::now() - step));
}

// The new release does not start: what still runs of it is stopped, the installation goes back to
// the release before from the backups the commit kept, the version is never offered again, the
// previous Kolbrin is started once, and the user told. An undo that cannot finish leaves its
// journal and backups for the next start, which completes it before anything else; no Kolbrin is
// started on the mixed files meanwhile.
void TForm1::undo_failed_start(const ExitStatus&) {
    const StartWatch watch = std::move(*start_watch_);
    start_watch_.reset();
    start_undone_ = true;
    stop_failed_release();
    if (watch.with_rights) {
        if (!undo_with_rights(watch.version, watch.previous)) return;
    } else {
        try {
            installation_->undo_commit();
        } catch (const base::Failure& f) {
            installation_->clear_watching();
            log_.line("Das Update konnte nicht ganz zurückgenommen werden: " + f.message() +
                      "; der nächste Start nimmt es zurück");
            remember_undone(watch.version);
            frontend_.message_box(
                "Kolbrin! " + watch.version +
                " ließ sich nicht starten und konnte nicht ganz zurückgenommen werden. Die "
                "bisherige Version " +
                watch.previous + " wird beim nächsten Start von Kolbrin! oder update.exe wiederhergestellt.");
            return;
        }
        installation_->clear_watching();
    }
    remember_undone(watch.version);
    log_.line("Die bisherige Version " + watch.previous + " ist wiederhergestellt");
    start_main_program("Kolbrin! " + watch.previous + " wird gestartet");
    frontend_.message_box("Kolbrin! " + watch.version + " ließ sich nicht starten. Die bisherige Version " +
                          watch.previous + " ist wiederhergestellt.");
}

// Whatever still runs as the release that did not start (a helper its Kolbrin left, a second
// instance) runs from the files the undo moves: it is asked to close, given late_close_wait, and
// stopped then, before anything goes back.
void TForm1::stop_failed_release() {
    Closing closing(system_.processes.request_to_close(main_program_image_name), frontend_, log_);
    if (closing.wait(late_close_wait)) return;
    closing.log_still_running(
        "gehört zur Version, die sich nicht starten ließ, und wird zwangsweise beendet");
    stop_main_program();
    system_.processes.wait_for_main_program_exit(main_program_image_name);
}

// Installed with administrator rights, undone with them: a second prompt, for a rare failure.
// Where the user declines it or that instance ends without undoing, the user is asked once more;
// after a second refusal the release stays installed, and is not offered again. True once it is
// undone.
bool TForm1::undo_with_rights(const std::string& version, const std::string& previous) {
    log_.line("Die Rücknahme braucht Administratorrechte");
    for (int attempt = 1;; ++attempt) {
        const RightsEnd end = run_with_rights(elevated_undo_switch, previous, version);
        if (end.ended_with(elevated_undone)) return true;
        if (end.how == RightsEnd::How::declined)
            log_.line("Die Administratorrechte für die Rücknahme wurden nicht erteilt");
        else if (end.how == RightsEnd::How::ended)
            log_.line("Das Update mit Administratorrechten wurde nicht zurückgenommen: " + end.status.text());
        if (end.ended_with(elevated_failed)) { // it told the user what became of the installation
            remember_undone(version);
            return false;
        }
        if (attempt == 2 ||
            frontend_.confirm("Kolbrin! " + version +
                              " ließ sich nicht starten. Mit Administratorrechten zurücknehmen?") !=
                Frontend::Answer::ok)
            break;
    }
    log_.line("Kolbrin! " + version + " bleibt installiert: die Rücknahme braucht Administratorrechte");
    remember_undone(version);
    frontend_.message_box("Kolbrin! " + version +
                          " ließ sich nicht starten und konnte nicht zurückgenommen werden: dafür sind "
                          "Administratorrechte nötig. Die Version " +
                          version + " bleibt installiert.");
    return false;
}

} // namespace kolbrin::app
