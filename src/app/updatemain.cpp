// Portable code only: the update run, written against the front-end interface, as the sequence of
// its steps.
#include "app/updatemain.hpp"

#include <cstdio>

#include "app/installing.hpp"
#include "app/rights.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "update/version.hpp"

namespace kolbrin::app {

using namespace std::chrono_literals;

TForm1::TForm1(Frontend& frontend, System system, Settings settings, update::ExchangeLimits limits)
    : platform_(frontend), system_(std::move(system)), settings_(std::move(settings)),
      log_(settings_.updater_directory + run_log_name, system_.clock),
      frontend_(frontend, settings_.background || settings_.recheck,
                [this](const std::string& text) { log_.line(text); }),
      files_(system_.files, log_), limits_(limits), IdHTTP1(limits.http, system_.routes),
      pacing_(frontend_, status::searching),
      main_program_(system_.processes, frontend_, log_, settings_.updater_directory, !settings_.elevated),
      run_{frontend_, pacing_, system_, settings_, log_, files_, limits_, IdHTTP1, main_program_},
      session_(run_), exit_status_(settings_.elevated ? elevated_failed : 0) {}

void TForm1::FormCreate() {
    activated_ = false;
    frontend_.sleep(1000ms);
}

void TForm1::FormActivate() {
    if (activated_) return;
    activated_ = true;
    try {
        update_check();
    } catch (const std::exception&) {
        log_.line("Fehleranzeige: " + current_cause().text);
        if (settings_.quiet) exit_status_ = quiet_failed;
        // In the background nobody is shown a failure: the next start tries again.
        if (frontend_.hidden()) {
            log_.line(
                "Im Hintergrund gescheitert: niemandem angezeigt, der nächste Start versucht es wieder");
            pacing_.close_window();
            return;
        }
        throw;
    }
}

// The session, the check, the question, then the update; every way ends in a countdown.
void TForm1::update_check() {
    log_.line("Start: installierte Version " + base::quoted(settings_.argument1) + ", Server " +
              settings_.update_host);
    for (const std::string& note : settings_.policies.notes)
        log_.line(note);
    if (settings_.elevated) {
        exit_status_ = run_as_elevated();
        return;
    }
    if (settings_.command != Command::update) return run_command();
    if (!session_.take(true)) {
        if (settings_.quiet)
            exit_status_ = session_.kolbrin_held_recovery() ? quiet_kolbrin_runs : quiet_failed;
        return;
    }
    // Turned off by an administrator: what an interrupted commit left was recovered (above), and
    // nothing else is done.
    if (settings_.policies.updates_disabled) {
        log_.line("Updates sind durch eine Richtlinie abgeschaltet");
        return;
    }
    background_ = background_applies();
    if (!background_ && !settings_.recheck) frontend_.show();
    if ((background_ || (settings_.recheck && metered_)) && !take_stay_lock()) {
        pacing_.close_window(); // another one stays already, and checks while Kolbrin runs
        return;
    }
    if (settings_.recheck && !background_) {
        // A check of a stay that cannot be one in the background now shows nothing: on a metered
        // connection it waits for the next; otherwise the stay is over.
        log_.line(metered_ ? "Die erneute Suche unterbleibt bis zur nächsten"
                           : "Die erneute Suche unterbleibt: Updates im Hintergrund gelten nicht mehr");
        stay_ = metered_ && stay_lock_ != nullptr;
        pacing_.close_window();
        return;
    }
    const std::string installed = settings_.argument1;
    if (installed.empty()) {
        log_.line("Ohne Version gestartet");
        if (settings_.quiet) {
            exit_status_ = quiet_failed; // update --quiet VERSION: nothing to compare with
            return;
        }
        pacing_.set_status(status::start_from_kolbrin);
        pacing_.pump();
        pacing_.sleep(2000ms);
        closing_countdown();
        return;
    }
    const std::optional<Offer> offer = check_newest(run_, session_);
    if (!offer) {
        closing_countdown();
        return;
    }
    if (!update::update_offered(update::parse_version_number(installed), offer->number))
        return no_new_version("");
    // The server names only its newest: while that is above the policy's highest, nothing is.
    if (const auto& highest = settings_.policies.maximum_version;
        highest && update::update_offered(update::parse_version_number(*highest), offer->number))
        return no_new_version(": eine Richtlinie lässt höchstens Version " + base::quoted(*highest) +
                              " zu, " + base::quoted(offer->version) + " wird nicht angeboten");
    // A release that did not start here and was undone is not offered again; a higher one is.
    if (session_.undone(offer->version))
        return no_new_version(
            ": " + base::quoted(offer->version) +
            " ließ sich nicht starten, wurde zurückgenommen und wird nicht wieder angeboten");
    // A release rolled out in steps reaches this installation only within its share; one pulled
    // (a share of 0) reaches nobody.
    if (offer->by_statement() && !offer->verdict->offered)
        return no_new_version(" für diese Installation: " + base::quoted(offer->version) +
                              (offer->verdict->share == 0
                                   ? std::string(" wird zurzeit niemandem angeboten (Anteil 0 %)")
                                   : " wird schrittweise an " + share_text(offer->verdict->share) +
                                         " der Installationen verteilt"));

    if (background_) return update_in_background(*offer, installed);
    if (!offer_accepted(*offer, installed)) return;
    if (settings_.quiet && !session_.writable()) {
        // Nobody is there to grant rights, nor to read a message.
        log_.line("Das Update kann ohne Schreibrechte nicht installiert werden; ohne Fenster wird nicht nach "
                  "Administratorrechten gefragt");
        exit_status_ = quiet_failed;
    } else if (!session_.writable() && system_.processes.can_elevate()) {
        update_with_rights(*offer, installed);
    } else if (!session_.writable()) {
        // Only now, with an update accepted, does the missing right matter. Where the user may
        // write the installation itself, only the updater's folder belongs to another (an update
        // run with that one's rights made it).
        log_.line("Das Update kann ohne Schreibrechte nicht installiert werden");
        bool owner = false;
        try {
            files_.probe_new_file(session_.folder());
            owner = true;
        } catch (const base::Failure&) {
        }
        frontend_.message_box(
            owner
                ? "Der Ordner " + session_.folder() + install::separator() + install::work_folder_name +
                      " gehört einem anderen Benutzer (einem Update mit dessen Rechten). Bitte aktualisieren "
                      "Sie Kolbrin! mit dessen Rechten oder entfernen Sie den Ordner."
                : "Kolbrin! ist in einem Ordner installiert, in den Sie nicht schreiben dürfen (" +
                      session_.folder() + "). Bitte aktualisieren Sie es mit den Rechten seines Besitzers.");
    } else if (update_installation(*offer, installed) == Installed::failed && settings_.quiet) {
        exit_status_ = quiet_failed;
    }
    closing_countdown();
}

// The preparation, the second question, the close and the commit. A right found missing in the
// preparation is asked for before anything is stopped.
TForm1::Installed TForm1::update_installation(const Offer& offer, const std::string& installed) {
    const Prepared prepared = prepare_update(run_, session_, offer, installed);
    switch (prepared.how) {
    case Prepared::How::needs_rights:
        if (settings_.quiet) {
            log_.line(
                "Für das Update sind Administratorrechte nötig; ohne Fenster wird nicht danach gefragt");
            session_.installation().discard();
            return Installed::failed;
        }
        update_with_rights(offer, installed);
        return Installed::nothing;
    case Prepared::How::failed:
        return Installed::failed;
    case Prepared::How::cancelled:
        return Installed::nothing;
    case Prepared::How::ready:
        break;
    }
    if (settings_.quiet) return install_quietly(offer);
    if (frontend_.confirm(std::string("Kolbrin! muss geschlossen werden") + dialog_line_break + "OK?") !=
        Frontend::Answer::ok) {
        log_.line("Beenden von Kolbrin! abgelehnt");
        session_.installation().discard();
        return Installed::nothing;
    }
    return install_prepared(offer, prepared);
}

// Kolbrin closed, the prepared files moved into place, Kolbrin started again and watched (by the
// first instance, where this one has administrator rights).
TForm1::Installed TForm1::install_prepared(const Offer& offer, const Prepared& prepared) {
    try {
        CloseOutcome closed = close_for_commit(run_, session_);
        if (closed.how == CloseOutcome::How::cancel) {
            cancel_after_close_request(std::move(closed.closing));
            return Installed::nothing;
        }
        commit_update(run_, session_);
        if (settings_.elevated)
            hand_over_with_rights(run_, session_, offer.version);
        else
            start_new_release(offer.version, prepared.replaced_version, false);
        return Installed::installed;
    } catch (const std::exception&) {
        const Cause cause = current_cause();
        const bool restored = cause.kind == base::FailureKind::commit_undone;
        log_.line("unbekannter Fehler bei der Installation: " + cause.text +
                  (restored ? " (die alte Version ist wiederhergestellt)" : ""));
        frontend_.message_box(unknown_failure);
        // The user asked for an update, not for Kolbrin to vanish: the restored version runs again.
        if (restored) {
            main_program_.start("");
            session_.installation().clear_stopping();
        }
        return Installed::failed;
    }
}

// A quiet run installs only where no Kolbrin runs: it never asks one to close, never stops one, and
// starts none afterwards (nor watches it); the backups go at once.
TForm1::Installed TForm1::install_quietly(const Offer& offer) {
    if (system_.processes.main_program_running(main_program_image_name)) {
        log_.line("Kolbrin! läuft: das vorbereitete Update wird nicht installiert");
        session_.installation().discard();
        exit_status_ = quiet_kolbrin_runs;
        return Installed::nothing;
    }
    try {
        commit_update(run_, session_);
    } catch (const std::exception&) {
        const Cause cause = current_cause();
        log_.line("unbekannter Fehler bei der Installation: " + cause.text +
                  (cause.kind == base::FailureKind::commit_undone
                       ? " (die alte Version ist wiederhergestellt)"
                       : ""));
        return Installed::failed;
    }
    keep_update(run_, session_, false);
    delete_leftover_archive(run_);
    log_.line("Update erfolgreich: " + base::quoted(offer.version) +
              " ist installiert, Kolbrin! wird nicht gestartet");
    return Installed::installed;
}

// The update is thrown away and the lock released. A Kolbrin that is gone already is started
// again; one that was still saving, or handles the request only now, may still end after the
// answer: those that did not close are watched for cancelled_close_watch, beyond the countdown.
void TForm1::cancel_after_close_request(std::unique_ptr<Closing> closing) {
    closing->log_still_running("läuft weiter: das Beenden wurde abgelehnt");
    session_.installation().discard();
    log_.line("Das Update wurde verworfen, nichts wurde geändert");
    session_.installation().clear_stopping();
    session_.release();
    if (settings_.elevated) return; // the first instance watches, and starts Kolbrin
    restart_ = main_program_.start_or_watch(std::move(closing),
                                            "Kolbrin! läuft nicht mehr und wird wieder gestartet");
}

// Started as the updater's own child and watched for start_watch, the backups kept meanwhile: a
// release that does not start is undone from them. One installed with administrator rights keeps
// its backups and marks for that instance.
void TForm1::start_new_release(const std::string& version, const std::string& previous, bool with_rights) {
    pacing_.set_status(status::starting_kolbrin);
    if (auto started = main_program_.start("")) {
        watch_.emplace(run_, std::move(started), version, previous, with_rights);
        if (!with_rights) session_.installation().mark_watching(system_.clock.now() + start_watch);
    }
    if (!with_rights) session_.installation().clear_stopping();
    log_.line("Kolbrin! gestartet");
    if (!watch_) keep_update(run_, session_, with_rights); // nothing to watch: the backups go now
    if (pause(1000ms) == StartWatch::State::failed) return;
    pacing_.set_status(status::succeeded);
    if (!with_rights) delete_leftover_archive(run_);
    log_.line("Update erfolgreich");
    pause(1000ms);
}

// The update needs administrator rights (Windows): the user is told, the system asks for them, and
// the instance with them installs while this one waits, its window alive; this one, the user's,
// starts Kolbrin afterwards and watches it.
void TForm1::update_with_rights(const Offer& offer, const std::string& installed) {
    log_.line("Für das Update sind Administratorrechte nötig");
    // That instance asks the build's own server: where this run asks another, the user learns it.
    if (!settings_.build_host.empty() && settings_.build_host != settings_.update_host) {
        log_.line("Das Update mit Administratorrechten verwendet den Server " + settings_.build_host +
                  " des Updaters, nicht den eingestellten " + settings_.update_host);
        frontend_.message_box("Das Update mit Administratorrechten verwendet den Server " +
                              settings_.build_host + " (nicht " + settings_.update_host + ").");
    }
    frontend_.message_box("Für dieses Update sind Administratorrechte nötig.");
    session_.installation().unlock(); // the instance with the rights takes it
    const RightsEnd end = run_with_rights(run_, elevated_switch, installed, offer.version, offer.channel);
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
        start_new_release(offer.version, installed, true);
        return;
    }
    // It changed nothing: Kolbrin runs again as before, or is watched (the user cancelled its
    // close) and started when it ends.
    restart_ = main_program_.start_or_watch(nullptr, "Kolbrin! läuft nicht und wird gestartet");
}

// The instance with administrator rights: the installation half of the update the first instance's
// user accepted, or the undo of its release that did not start. It asks the build's server itself,
// takes the installed version from the installation, and installs only what it would offer. It
// never starts Kolbrin, and writes nothing in a user's folder. What it ends with.
std::uint32_t TForm1::run_as_elevated() {
    const Elevated& e = *settings_.elevated;
    log_.line("Mit Administratorrechten gestartet von Prozess " + std::to_string(e.parent) +
              (e.undo ? ": Rücknahme von " : ": angenommene Version ") + base::quoted(e.offered) +
              " (übergebene installierte Version " + base::quoted(settings_.argument1) + ", nur vermerkt)");
    if (!e.undo && settings_.policies.updates_disabled) {
        log_.line("Updates sind durch eine Richtlinie abgeschaltet: nichts wird installiert");
        closing_countdown();
        return elevated_nothing;
    }
    if (!e.undo && e.channel.empty()) {
        log_.line("Der übergebene Kanal ist kein gültiger Kanalname: nichts wird installiert");
        closing_countdown();
        return elevated_failed;
    }
    if (!session_.take(!e.undo)) return elevated_failed;
    if (!session_.writable()) {
        frontend_.message_box("Keine Schreibrechte für \"" + session_.folder() + "\".");
        closing_countdown();
        return elevated_failed;
    }
    if (e.undo) {
        const std::uint32_t undone = undo_as_asked(run_, session_);
        closing_countdown();
        return undone;
    }
    const std::optional<Offer> offer = check_newest(run_, session_);
    if (!offer) {
        closing_countdown();
        return elevated_failed;
    }
    const auto installed = installed_version_with_rights(run_, session_);
    const std::string refusal = installed ? refusal_with_rights(run_, session_, *offer, *installed)
                                          : std::string(installed_version_unknown);
    if (!refusal.empty()) {
        log_.line(refusal);
        frontend_.message_box(refusal);
        closing_countdown();
        return elevated_nothing;
    }
    const Installed end = update_installation(*offer, *installed);
    closing_countdown();
    return end == Installed::installed ? elevated_installed
           : end == Installed::failed  ? elevated_failed
                                       : elevated_nothing;
}

// A pause of the run: a pump, then the wait, which looks at the new release's start while it is
// watched. Where the watch ends meanwhile, what follows from it is done here, and the rest of the
// pause slept: how the watch ended, nullopt where it went on.
std::optional<StartWatch::State> TForm1::pause(std::chrono::milliseconds duration) {
    pacing_.pump();
    const auto left = pacing_.wait(duration, watching());
    if (!left) return std::nullopt;
    const StartWatch::State state = settle_start_watch();
    pacing_.rest(*left);
    return state;
}

// The watch is over: the update stays, or it is undone.
StartWatch::State TForm1::settle_start_watch() {
    StartWatch watch = std::move(*watch_);
    watch_.reset();
    const StartWatch::State state = watch.poll();
    if (state == StartWatch::State::failed)
        undo_failed_start(run_, session_, watch);
    else
        keep_update(run_, session_, watch.with_rights());
    return state;
}

void TForm1::count_down(const std::string& text, int from) {
    if (settings_.quiet) return; // no window to count down in, and nothing watched
    if (frontend_.hidden()) return pacing_.close_window();
    Countdown countdown(text, from);
    while (!pacing_.count_down(countdown, watching()))
        settle_start_watch();
}

void TForm1::after_close() {
    if (stay_ && stay_lock_ && !watch_ && !restart_) return stay_while_kolbrin_runs();
    // The rest of the watch without a window.
    while (watch_ && !watch_->tick())
        frontend_.sleep(watch_slice);
    if (watch_) settle_start_watch();
    if (restart_) {
        RestartWatch restart = std::move(*restart_);
        restart_.reset();
        main_program_.restart_when_ended(std::move(restart));
    }
}

bool usage_requested(const std::string& argument1) {
    return argument1 == "--help" || argument1 == "-h";
}

std::string ExitStatus::text() const {
    if (crashed && code >= 0xC0000000u) { // an NTSTATUS error code
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
        return std::string("Status ") + hex;
    }
    return (crashed ? "Signal " : "Status ") + std::to_string(code);
}

std::string with_full_stop(const std::string& message) {
    if (message.empty()) return message;
    const unsigned char last = static_cast<unsigned char>(message.back());
    // A byte above 127 ends a character beyond ASCII, whose code is above that of ".".
    return last > '.' ? message + "." : message;
}

std::string application_title(const std::string& executable_path) {
    std::string name = executable_path.substr(executable_path.find_last_of("\\/") + 1);
    name = name.substr(0, name.find('.'));
    for (std::size_t i = 1; i < name.size(); ++i)
        if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
    return name;
}

bool activate(TForm1& form, Frontend& frontend) {
    try {
        form.FormActivate();
        return true;
    } catch (const base::Failure& f) {
        frontend.show_error(with_full_stop(f.message()));
    } catch (const std::exception& e) {
        frontend.show_error(with_full_stop(e.what()));
    }
    return false;
}

} // namespace kolbrin::app
