// Portable code only: the update run's half that needs administrator rights (where the system can
// raise them): the first instance starts the instance with the rights and waits for it; that
// instance installs, or undoes, and never starts Kolbrin.
#include "app/rights_watch.hpp"
#include "app/status_texts.hpp"
#include "app/updatemain.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "update/version.hpp"

namespace kolbrin::app {

using namespace std::chrono_literals;

// The instance with administrator rights: the installation half of the update the first instance's
// user accepted, or the undo of its release that did not start. Any program of the user's may start
// it with any arguments, so it trusts nothing it was handed: it asks the build's server itself (the
// statement's signature and freshness checked; the rollout's share within 0 and 100 was the first
// instance's to decide), takes the installed version from the installation's record or from
// kolbrin.exe itself, and installs only the server's newest version, which must be the one
// accepted, not pulled, not undone here, and higher than the installed one. It never starts
// Kolbrin, and writes nothing in a user's folder.
void TForm1::elevated_check() {
    const Elevated& e = *settings_.elevated;
    log_.line("Mit Administratorrechten gestartet von Prozess " + std::to_string(e.parent) +
              (e.undo ? ": Rücknahme von " : ": angenommene Version ") + base::quoted(e.offered) +
              " (übergebene installierte Version " + base::quoted(settings_.argument1) + ", nur vermerkt)");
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
    const auto queried = query_newest(verdict); // a failure here is shown: it ends as failed
    if (!queried) return;
    exit_status_ = elevated_nothing; // until something is installed
    const std::string& newest = *queried;
    const auto installed = elevated_installed_version();
    const std::string refusal =
        installed ? elevated_refusal(newest, *installed, verdict) : std::string(installed_version_unknown);
    if (!refusal.empty()) {
        log_.line(refusal);
        frontend_.message_box(refusal);
        closing_countdown();
        return;
    }
    installed_version_ = *installed;
    update_installation(newest);
}

// The installed version as the installation has it: its record, else what kolbrin.exe says of
// itself (a release laid out by a setup program has no record yet), never the caller's argument.
std::optional<std::string> TForm1::elevated_installed_version() {
    if (std::string recorded = installation_->recorded_version(); !recorded.empty()) return recorded;
    const auto named = system_.processes.main_program_version(settings_.updater_directory);
    if (!named) {
        log_.line("Ohne Eintrag der installierten Version, und kolbrin.exe nennt keine Version");
        return std::nullopt;
    }
    try {
        update::parse_version_number(*named);
    } catch (const base::Failure& f) {
        log_.line("Die Version, die kolbrin.exe nennt, ist keine: " + f.message());
        return std::nullopt;
    }
    log_.line("Ohne Eintrag der installierten Version: kolbrin.exe nennt " + base::quoted(*named));
    return named;
}

// Why the instance with rights does not install `newest` over `installed`; empty where it may.
std::string TForm1::elevated_refusal(const std::string& newest, const std::string& installed,
                                     const std::optional<update::ReleaseVerdict>& verdict) {
    const std::string not_installed = "; das Update wurde nicht installiert.";
    if (newest != settings_.elevated->offered)
        return "Der Server bietet inzwischen die Version " + newest + " an" + not_installed;
    if (verdict && !verdict->without_statement) {
        if (verdict->share == 0)
            return "Die Version " + newest + " wird zurzeit nicht verteilt" + not_installed;
        if (verdict->share < 10'000)
            log_.line("Die Versionsangabe verteilt " + base::quoted(newest) + " an " +
                      share_text(verdict->share) +
                      " der Installationen; ob diese dazu gehört, hat der Updater ohne Administratorrechte "
                      "entschieden");
    }
    if (undone(newest))
        return "Die Version " + newest + " ließ sich hier nicht starten und wurde zurückgenommen" +
               not_installed;
    if (!update::update_offered(update::parse_version_number(installed),
                                update::parse_version_number(newest)))
        return "Die Version " + newest + " ist nicht neuer als die installierte Version " + installed +
               not_installed;
    return {};
}

// The finished commit of the release that did not start goes back, only while the first
// instance's watch of it lasts (the mark the installing instance left, taken once): what runs of
// that release is stopped meanwhile (its files move), the version never offered again. Outside the
// watch nothing is asked, stopped or changed.
void TForm1::elevated_undo() {
    const std::string& version = settings_.elevated->offered;
    exit_status_ = elevated_nothing;
    const auto text = installation_->kept().read(rights_watch_name, 256);
    const auto mark = text ? parse_rights_watch(*text) : std::nullopt;
    const update::Seconds now = update::utc_now();
    if (!mark || mark->version != version || now >= mark->until ||
        installation_->leftover() != install::Installation::Leftover::finished ||
        installation_->recorded_version() != version) {
        log_.line("Keine Rücknahme von " + base::quoted(version) +
                  ": kein abgeschlossenes Update dieser Version, dessen Start gerade beobachtet wird");
        closing_countdown();
        return;
    }
    installation_->kept().remove(rights_watch_name); // once
    set_status(status::closing_kolbrin);
    stop_failed_release();
    try {
        installation_->undo_finished();
    } catch (const base::Failure& f) {
        log_.line("Das Update konnte nicht ganz zurückgenommen werden: " + f.message() +
                  "; der nächste Start nimmt es zurück");
        remember_undone(version);
        exit_status_ = elevated_failed;
        frontend_.message_box("Kolbrin! " + version +
                              " ließ sich nicht starten und konnte nicht ganz zurückgenommen werden. Die "
                              "bisherige Version wird beim nächsten Start von Kolbrin! oder update.exe "
                              "wiederhergestellt.");
        closing_countdown();
        return;
    }
    remember_undone(version);
    log_.line("Zurückgenommen: " + base::quoted(version));
    exit_status_ = elevated_undone;
    closing_countdown();
}

// The update needs administrator rights (Windows): the user is told, the system asks for them, and
// the instance with them installs while this one waits, its window alive; this one, the user's,
// starts Kolbrin afterwards and watches it.
void TForm1::update_with_rights(const std::string& newest) {
    log_.line("Für das Update sind Administratorrechte nötig");
    // That instance asks the build's own server: where this run asks another, the user learns it.
    if (!settings_.build_host.empty() && settings_.build_host != settings_.update_host) {
        log_.line("Das Update mit Administratorrechten verwendet den Server " + settings_.build_host +
                  " des Updaters, nicht den eingestellten " + settings_.update_host);
        frontend_.message_box("Das Update mit Administratorrechten verwendet den Server " +
                              settings_.build_host + " (nicht " + settings_.update_host + ").");
    }
    frontend_.message_box("Für dieses Update sind Administratorrechte nötig.");
    installation_->unlock(); // the instance with the rights takes it
    const RightsEnd end = run_with_rights(elevated_switch, installed_version_, newest);
    if (end.how == RightsEnd::How::declined) {
        log_.line("Die Administratorrechte wurden nicht erteilt");
        frontend_.message_box("Das Update wurde abgebrochen.");
        return;
    }
    if (end.how == RightsEnd::How::not_started) {
        frontend_.message_box(unknown_failure);
        return;
    }
    log_.line("Das Update mit Administratorrechten endete mit " + end.status.text());
    if (end.ended_with(elevated_installed)) {
        set_status(status::starting_kolbrin);
        if (auto started = start_main_program("")) {
            const auto now = frontend_.now();
            start_watch_ =
                StartWatch{std::move(started), now, now + start_watch, newest, installed_version_, true};
        }
        log_.line("Kolbrin! gestartet");
        pause_step(1000ms);
        if (start_undone_) return;
        set_status(status::succeeded);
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
// waited for with the window alive. What the user is told of a declined prompt is the caller's.
TForm1::RightsEnd TForm1::run_with_rights(const std::string& switch_text, const std::string& installed,
                                          const std::string& offered) {
    set_status(status::waiting_for_rights);
    pump();
    std::unique_ptr<StartedProgram> elevated;
    try {
        elevated = system_.processes.start_elevated({switch_text, installed, offered});
    } catch (const ElevationDeclined&) {
        return {RightsEnd::How::declined, {}};
    } catch (const base::Failure& f) {
        log_.line("Der Updater mit Administratorrechten kann nicht gestartet werden: " + f.message());
        return {RightsEnd::How::not_started, {}};
    }
    for (;;) {
        if (const auto status = elevated->ended()) return {RightsEnd::How::ended, *status};
        pump();
        frontend_.sleep(watch_slice);
    }
}

} // namespace kolbrin::app
