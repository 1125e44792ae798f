// Portable code only: the update run's half that needs administrator rights (where the system can
// raise them): the first instance starts the instance with the rights and waits for it; that
// instance installs, or undoes, and never starts Kolbrin.
#include "app/updatemain.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "update/version.hpp"

namespace kolbrin::app {

using namespace std::chrono_literals;

// The instance with administrator rights: the installation half of the update the first instance's
// user accepted, or the undo of its release that did not start. It trusts nothing it was handed: it
// asks the server itself (the statement's signature and freshness checked; the rollout was the
// first instance's to decide), and installs only the server's newest version, which must be the one
// accepted and higher than the installed release's record. It never starts Kolbrin.
void TForm1::elevated_check() {
    const Elevated& e = *settings_.elevated;
    log_.line("Mit Administratorrechten gestartet von Prozess " + std::to_string(e.parent) +
              (e.undo ? ": Rücknahme von " : ": angenommene Version ") + base::quoted(e.offered));
    if (!take_installation(!e.undo)) return;
    if (!writable_) {
        frontend_.message_box("Keine Schreibrechte für \"" + installation_folder() + "\".");
        closing_countdown();
        return;
    }
    if (e.undo) {
        elevated_undo();
        return;
    }
    std::optional<update::ReleaseVerdict> verdict;
    const auto queried = query_newest(verdict);
    if (!queried) return;
    const std::string& newest = *queried;
    const std::string recorded = installation_->recorded_version();
    const std::string& installed = recorded.empty() ? settings_.argument1 : recorded;
    std::string refusal;
    if (newest != e.offered)
        refusal =
            "Der Server bietet inzwischen die Version " + newest + " an; das Update wurde nicht installiert.";
    else if (!update::update_offered(update::parse_version_number(installed),
                                     update::parse_version_number(newest)))
        refusal = "Die Version " + newest + " ist nicht neuer als die installierte Version " + installed +
                  "; das Update wurde nicht installiert.";
    if (!refusal.empty()) {
        log_.line(refusal);
        frontend_.message_box(refusal);
        exit_status_ = elevated_nothing;
        closing_countdown();
        return;
    }
    exit_status_ = elevated_nothing; // until something is installed
    update_installation(newest);
}

// The finished commit of the release that did not start goes back, Kolbrin stopped meanwhile (its
// files move), the version never offered again.
void TForm1::elevated_undo() {
    const std::string& version = settings_.elevated->offered;
    if (installation_->leftover() != install::Installation::Leftover::finished ||
        installation_->recorded_version() != version) {
        log_.line("Kein abgeschlossenes Update von " + base::quoted(version) + " zum Zurücknehmen");
        frontend_.message_box(unknown_failure);
        closing_countdown();
        return;
    }
    set_status("Schließe Kolbrin!");
    {
        Closing closing(system_.processes.request_to_close(main_program_image_name), frontend_, log_);
        if (!closing.wait(close_wait)) closing.log_still_running("wird zwangsweise beendet");
    }
    stop_main_program();
    system_.processes.wait_for_main_program_exit(main_program_image_name);
    installation_->undo_finished();
    try {
        kept().remember_undone(version);
    } catch (const base::Failure& f) {
        log_.line("Die zurückgenommene Version kann nicht vermerkt werden: " + f.message());
    }
    log_.line("Zurückgenommen: " + base::quoted(version));
    exit_status_ = elevated_undone;
    closing_countdown();
}

// The update needs administrator rights (Windows): the user is told, the system asks for them, and
// the instance with them installs while this one waits, its window alive; this one, the user's,
// starts Kolbrin afterwards and watches it.
void TForm1::update_with_rights(const std::string& newest) {
    log_.line("Für das Update sind Administratorrechte nötig");
    frontend_.message_box("Für dieses Update sind Administratorrechte nötig.");
    installation_->unlock(); // the instance with the rights takes it
    const auto status = run_with_rights(elevated_switch, settings_.argument1, newest);
    if (!status) return;
    log_.line("Das Update mit Administratorrechten endete mit " + status->text());
    if (!status->crashed && status->code == elevated_installed) {
        set_status("Starte Kolbrin!");
        if (auto started = start_main_program("")) {
            const auto now = frontend_.now();
            start_watch_ =
                StartWatch{std::move(started), now, now + start_watch, newest, settings_.argument1, true};
        }
        log_.line("Kolbrin! gestartet");
        pause_step(1000ms);
        if (start_undone_) return;
        set_status("Update erfolgreich");
        log_.line("Update erfolgreich");
        pause_step(1000ms);
        return;
    }
    start_when_none_runs();
}

// Kolbrin runs again as before an update that changed nothing: started where none runs, else
// (the user cancelled its close) watched for cancelled_close_watch and started when it ends.
void TForm1::start_when_none_runs() {
    if (!system_.processes.main_program_running(main_program_image_name)) {
        start_main_program("Kolbrin! läuft nicht und wird gestartet");
        return;
    }
    restart_until_ = frontend_.now() + cancelled_close_watch;
}

// The instance with administrator rights started with `switch_text` and the two versions, and
// waited for with the window alive. Its end; nullopt where the user declined the prompt or it could
// not be started (the user told).
std::optional<ExitStatus> TForm1::run_with_rights(const std::string& switch_text,
                                                  const std::string& installed, const std::string& offered) {
    set_status("Warte auf das Update mit Administratorrechten");
    pump();
    std::unique_ptr<StartedProgram> elevated;
    try {
        elevated = system_.processes.start_elevated({switch_text, installed, offered});
    } catch (const ElevationDeclined&) {
        log_.line("Die Administratorrechte wurden nicht erteilt");
        frontend_.message_box("Das Update wurde abgebrochen.");
        return std::nullopt;
    } catch (const base::Failure& f) {
        log_.line("Der Updater mit Administratorrechten kann nicht gestartet werden: " + f.message());
        frontend_.message_box(unknown_failure);
        return std::nullopt;
    }
    for (;;) {
        if (const auto status = elevated->ended()) return status;
        pump();
        frontend_.sleep(watch_slice);
    }
}

} // namespace kolbrin::app
