// Portable code only: the undo of a release that does not start (with administrator rights where
// it was installed with them).
#include "app/rights.hpp"
#include "app/start_watch.hpp"

#include "base/failure.hpp"

namespace kolbrin::app {

// Both ways of undoing meet again at the end, where the release is remembered as undone, the
// previous version is started and the user is told. Each early return belongs to an undo that did
// not succeed, and the previous version is not started then.
void undo_failed_start(RunContext& run, Session& session, const StartWatch& watch) {
    // Whatever still runs as the release that did not start (a helper its Kolbrin left, a second
    // instance) runs from the files the undo moves: stopped before anything goes back.
    run.main_program.end(StopPolicy::stop_what_still_runs,
                         "gehört zur Version, die sich nicht starten ließ, und wird zwangsweise beendet");
    // A false result has already been dealt with inside undo_with_rights, the release remembered
    // included, so nothing is added here.
    if (watch.with_rights()) {
        if (!undo_with_rights(run, session, watch.version(), watch.previous())) return;
    } else {
        try {
            session.installation().undo_commit();
        } catch (const base::Failure& f) {
            // The watch is cleared after undo_commit on this path whether it threw or not. The
            // release is remembered as undone even though the undo is incomplete.
            session.installation().clear_watching();
            run.log.line("Das Update konnte nicht ganz zurückgenommen werden: " + f.message() +
                         "; der nächste Start nimmt es zurück");
            session.remember_undone(watch.version());
            run.frontend.message_box(
                "Kolbrin! " + watch.version() +
                " ließ sich nicht starten und konnte nicht ganz zurückgenommen werden. "
                "Die bisherige Version " +
                watch.previous() +
                " wird beim nächsten Start von Kolbrin! oder update.exe wiederhergestellt.");
            return;
        }
        session.installation().clear_watching();
    }
    session.remember_undone(watch.version());
    run.log.line("Die bisherige Version " + watch.previous() + " ist wiederhergestellt");
    // The program is started before the box is shown, so the start does not wait for the user to
    // answer it.
    run.main_program.start("Kolbrin! " + watch.previous() + " wird gestartet");
    run.frontend.message_box("Kolbrin! " + watch.version() +
                             " ließ sich nicht starten. Die bisherige Version " + watch.previous() +
                             " ist wiederhergestellt.");
}

// True only where the run with rights ended with elevated_undone; remembering the release is then
// left to the caller. Each way to false calls remember_undone itself.
bool undo_with_rights(RunContext& run, Session& session, const std::string& version,
                      const std::string& previous) {
    run.log.line("Die Rücknahme braucht Administratorrechte");
    for (int attempt = 1;; ++attempt) {
        // The previous version goes before the one to be undone here, the reverse of this
        // function's own parameters.
        const RightsEnd end =
            run_with_rights(run, elevated_undo_switch, previous, version, session.channel().name);
        if (end.ended_with(elevated_undone)) return true;
        if (end.how == RightsEnd::How::declined)
            run.log.line("Die Administratorrechte für die Rücknahme wurden nicht erteilt");
        else if (end.how == RightsEnd::How::ended)
            run.log.line("Das Update mit Administratorrechten wurde nicht zurückgenommen: " +
                         end.status.text());
        // This outcome is final: no second attempt and no further box, since the user would
        // otherwise be told twice.
        if (end.ended_with(elevated_failed)) { // it told the user what became of the installation
            session.remember_undone(version);
            return false;
        }
        // The attempt is tested first, so the question comes only after the first one. Rights
        // declined, "OK", and declined again make two runs and one question, and then the loop
        // ends; "Abbrechen" at the question ends it after one run.
        if (attempt == 2 ||
            run.frontend.confirm("Kolbrin! " + version +
                                 " ließ sich nicht starten. Mit Administratorrechten zurücknehmen?") !=
                Frontend::Answer::ok)
            break;
    }
    run.log.line("Kolbrin! " + version + " bleibt installiert: die Rücknahme braucht Administratorrechte");
    session.remember_undone(version);
    run.frontend.message_box("Kolbrin! " + version +
                             " ließ sich nicht starten und konnte nicht zurückgenommen werden: dafür sind "
                             "Administratorrechte nötig. Die Version " +
                             version + " bleibt installiert.");
    return false;
}

} // namespace kolbrin::app
