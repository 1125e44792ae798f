// Portable code only: the update run, written against the front-end interface.
#include "app/updatemain.hpp"
#include "app/status_texts.hpp"

#include <algorithm>
#include <cstdio>

#include "app/rights_watch.hpp"
#include "base/byte_buffer.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "update/release_statement.hpp"
#include "update/update_server.hpp"
#include "update/version.hpp"

namespace kolbrin::app {
namespace {

using namespace std::chrono_literals;

// Line breaks in the dialogs are line feed then carriage return, in that order.
constexpr const char* dialog_line_break = "\n\r";
// While a request or the preparation runs, the window handles its events at least this often.
constexpr auto pump_interval = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

// The failure being handled (called inside a catch block): its kind, and its cause as the log
// gives it, the message and the kind's name.
struct Cause {
    base::FailureKind kind;
    std::string text;    // for the log: the message and the kind's name
    std::string message; // the failure's own message
};
Cause current_cause() {
    const auto with_kind = [](base::FailureKind kind, const std::string& message, const std::string& detail) {
        return Cause{kind,
                     message + (detail.empty() ? "" : " [" + detail + "]") +
                         " (Art: " + base::kind_name(kind) + ")",
                     message};
    };
    try {
        throw;
    } catch (const base::Failure& f) {
        return with_kind(f.kind(), f.message(), f.detail());
    } catch (const std::exception& e) {
        return with_kind(base::FailureKind::other, e.what(), "");
    }
}

} // namespace

// The window's side of an exchange: the window stays alive while it waits, the progress bar shows
// the download where asked, and the log gets each exchange.
class TForm1::Transfers : public update::ArchiveSink {
public:
    Transfers(TForm1& form, bool show_progress) : form_(form), show_progress_(show_progress) {}
    void progress(const net::Transfer& t) override {
        if (show_progress_) form_.frontend_.set_progress(t.received, t.expected.value_or(0));
        form_.keep_alive();
    }
    void exchanged(const net::ExchangeReport& r) override {
        form_.log_.line("GET " + r.target + ": " + r.status_line + ", " + std::to_string(r.body_bytes) +
                        " Bytes, " + std::to_string(r.duration.count()) + " ms" +
                        (r.kept_connection ? ", gehaltene Verbindung" : ", neue Verbindung") +
                        (r.attempts > 1 ? ", im zweiten Versuch" : "") + ", " +
                        (r.proxy ? "über den Proxy " + *r.proxy : std::string("direkt")));
    }

    void resuming(std::uint64_t have, const base::Failure& cause) override {
        form_.log_.line("Download unterbrochen nach " + std::to_string(have) + " Bytes (" + cause.message() +
                        "), er wird fortgesetzt");
    }
    // Pumped, and ended by a close of the window as the download is.
    void pause(std::chrono::milliseconds duration) override {
        for (auto left = duration; left > 0ms; left -= pump_interval) {
            form_.keep_alive();
            form_.frontend_.sleep(
                std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(pump_interval)));
        }
        form_.keep_alive();
    }

private:
    TForm1& form_;
    bool show_progress_;
};

TForm1::TForm1(Frontend& frontend, System system, Settings settings, update::ExchangeLimits limits)
    : frontend_(frontend), system_(std::move(system)), settings_(std::move(settings)),
      log_(settings_.updater_directory + run_log_name), files_(system_.files, log_), limits_(limits),
      IdHTTP1(limits.http, system_.routes), exit_status_(settings_.elevated ? elevated_failed : 0) {
    frontend_.set_status(label1_);
}

// Called while an exchange or the preparation runs: the window stays alive, and a close the user
// asked for ends the step.
void TForm1::keep_alive() {
    const auto now = Clock::now();
    if (now - last_pump_ >= pump_interval) {
        last_pump_ = now;
        pump();
    }
    if (frontend_.close_requested()) throw Cancelled{};
}

void TForm1::FormCreate() {
    // Version texts are parsed with "." as the decimal separator whatever the locale says; the
    // parser reads no locale, so there is no setting to force here.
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
        throw;
    }
}

void TForm1::set_status(const std::string& text) {
    label1_ = text;
    frontend_.set_status(text);
}

void TForm1::pump() {
    frontend_.pump();
}

void TForm1::pause_step(std::chrono::milliseconds duration) {
    pump();
    wait(duration);
}

// A sleep; while the new release's Kolbrin is watched, in slices that each look at it.
void TForm1::wait(std::chrono::milliseconds duration) {
    if (!start_watch_) {
        frontend_.sleep(duration);
        return;
    }
    for (auto left = duration; left > 0ms;) {
        const auto slice = std::min(left, watch_slice);
        frontend_.sleep(slice);
        left -= slice;
        if (watch_start()) { // the rest as one sleep again
            pump();
            if (left > 0ms) frontend_.sleep(left);
            return;
        }
    }
}

// "<text> (n)" counting down from `from`, one second a step; the text with 0 is set but never
// shown, as the window closes right after it.
void TForm1::countdown(const std::string& text, int from) {
    set_status(text + " (" + std::to_string(from) + ")");
    int n = from;
    do {
        --n;
        pump();
        wait(1000ms);
        set_status(text + " (" + std::to_string(n) + ")");
    } while (n != 0);
    close_window();
}

void TForm1::closing_countdown() {
    countdown(status::closing, 2);
}

void TForm1::close_window() {
    frontend_.close();
}

// Kolbrin is given close_wait to close on the request, the window handled meanwhile (so that it
// stays painted while Kolbrin asks its own questions); the wait ends as soon as the last one has
// ended. When one still runs, the user decides: wait longer (the default: ending a program in the
// middle of its save loses the document), end it now, or cancel the update. The question closes
// itself once the last one has ended. A close of the window meanwhile takes effect at the end of
// the run, as everywhere after the second dialog.
TForm1::CloseOutcome TForm1::close_main_program(Closing& closing) {
    for (;;) {
        if (closing.wait(close_wait)) return CloseOutcome::closed;
        switch (
            frontend_.ask_still_running(still_running_question, [&closing] { return closing.settled(); })) {
        case Frontend::StillRunning::settled:
            log_.line("Kolbrin! hat sich beendet, während die Frage offen war");
            return CloseOutcome::closed;
        case Frontend::StillRunning::stop_now:
            return CloseOutcome::stop;
        case Frontend::StillRunning::cancel:
            return CloseOutcome::cancel;
        case Frontend::StillRunning::keep_waiting:
            log_.line("Es wird weiter gewartet");
            break;
        }
    }
}

// A Kolbrin started after the stop (the user may start it again during the pause) would run from
// the files the commit moves: it is asked, given late_close_wait, and stopped, since the user
// consented to the stop moments ago.
void TForm1::stop_late_starts(Closing& closing) {
    if (!closing.met_more()) return;
    log_.line("Kolbrin! wurde nach dem Beenden wieder gestartet");
    if (!closing.wait(late_close_wait)) {
        closing.log_still_running("wird zwangsweise beendet");
        stop_main_program();
    }
    system_.processes.wait_for_main_program_exit(main_program_image_name);
}

// Three times in a row, with no pause between: a process that was starting while the first walk
// ran is caught by a later one. The results are not looked at.
void TForm1::stop_main_program() {
    for (int i = 0; i < 3; ++i)
        system_.processes.stop_main_program(main_program_image_name);
}

// A leftover update.zip in the updater's directory goes; a missing one is no error, and one that
// cannot go stays (the log says why).
void TForm1::delete_leftover_archive() {
    const std::string path = settings_.updater_directory + leftover_archive_name;
    try {
        if (files_.status(path).kind == install::Status::Kind::file) files_.remove_file(path);
    } catch (const base::Failure&) {
    }
}

// What the commit moved aside as dropped but the main program wrote as it closed goes back,
// before the main program runs again and the backups go.
void TForm1::return_changed_removals() {
    for (const auto& r : installation_->return_changed_removals())
        log_.line("Entfällt mit der neuen Version, bleibt aber, da beim Beenden geändert: " + r.path +
                  (r.placed != r.path ? " (als " + r.placed + ")" : ""));
}

// Kolbrin usually starts the updater itself, and must never run twice. What can be watched of the
// one started.
std::unique_ptr<StartedProgram> TForm1::start_main_program(const std::string& why) {
    // A Kolbrin started with administrator rights would run with them: the first instance, the
    // user's, starts it.
    if (settings_.elevated) {
        log_.line("Kolbrin! wird vom Updater ohne Administratorrechte gestartet");
        return nullptr;
    }
    if (system_.processes.main_program_running(main_program_image_name)) {
        log_.line("Kolbrin! läuft bereits und wird nicht noch einmal gestartet");
        return nullptr;
    }
    if (!why.empty()) log_.line(why);
    return system_.processes.start_main_program(settings_.updater_directory);
}

// The update is thrown away and the lock released (a Kolbrin the user starts again may start an
// updater of its own meanwhile). A Kolbrin that is gone already is started again; one that was
// still saving, or handles the request only now, may still end after the answer: those that did
// not close are watched for cancelled_close_watch, beyond the window's countdown.
void TForm1::cancel_after_close_request(std::unique_ptr<Closing> closing) {
    closing->log_still_running("läuft weiter: das Beenden wurde abgelehnt");
    installation_->discard();
    log_.line("Das Update wurde verworfen, nichts wurde geändert");
    installation_->clear_stopping();
    installation_.reset();
    if (settings_.elevated) { // the first instance watches, and starts Kolbrin
        exit_status_ = elevated_nothing;
        return;
    }
    if (!system_.processes.main_program_running(main_program_image_name)) {
        start_main_program("Kolbrin! läuft nicht mehr und wird wieder gestartet");
        return;
    }
    cancelled_close_ = std::move(closing);
    watch_until_ = frontend_.now() + cancelled_close_watch;
}

void TForm1::after_close() {
    // The rest of the watch without a window.
    while (start_watch_ && !watch_start())
        frontend_.sleep(watch_slice);
    if (restart_until_) {
        while (system_.processes.main_program_running(main_program_image_name) &&
               frontend_.now() < *restart_until_)
            frontend_.sleep(watch_slice);
        if (!system_.processes.main_program_running(main_program_image_name))
            start_main_program("Kolbrin! hat sich nach dem Abbruch doch beendet und wird wieder gestartet");
        restart_until_.reset();
    }
    if (!cancelled_close_) return;
    std::vector<std::size_t> watched = cancelled_close_->still_running();
    while (!watched.empty() && frontend_.now() < watch_until_) {
        const auto ended = std::remove_if(watched.begin(), watched.end(),
                                          [this](std::size_t i) { return cancelled_close_->has_ended(i); });
        if (ended != watched.end()) {
            watched.erase(ended, watched.end());
            if (!system_.processes.main_program_running(main_program_image_name)) {
                start_main_program(
                    "Kolbrin! hat sich nach dem Abbruch doch beendet und wird wieder gestartet");
                break;
            }
            continue;
        }
        frontend_.sleep(100ms);
    }
    cancelled_close_.reset();
}

// The installation's lock first, then whatever an earlier run left. False when the run must end:
// another updater holds the lock, or the installation cannot be locked at all.
bool TForm1::take_installation(bool recover) {
    installation_ = std::make_unique<install::Installation>(settings_.updater_directory, files_);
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
        log_.line("Die Installation ist nicht verfügbar: " + f.message());
        installation_.reset();
        frontend_.message_box(f.message());
        close_window();
        return false;
    }
    if (!log_.is_open()) log_elsewhere("update.log in der Installation nicht beschrieben werden kann");
    if (recover) recover_leftovers();
    return true;
}

// The installation belongs to somebody else (an administrator, root): the check needs no rights,
// so it goes on without the lock, and without a recovery, which this user could not carry out.
// What the run keeps goes to the user's own folder, and so does its log.
void TForm1::go_on_without_rights(const base::Failure& why) {
    writable_ = false;
    log_elsewhere("die Installation nicht beschrieben werden darf");
    log_.line("Keine Schreibrechte in der Installation (" + why.message() +
              "): die Suche läuft ohne Sperre und ohne Wiederherstellung");
    if (installation_->leftover() != install::Installation::Leftover::none)
        log_.line("Ein unterbrochenes Update liegt in " + settings_.updater_directory +
                  install::work_folder_name +
                  "; nur wer in die Installation schreiben darf, kann es zurücknehmen");
}

// The installation's folder as the user knows it: a full path without its trailing separator.
std::string TForm1::installation_folder() const {
    std::string folder = settings_.updater_directory;
    if (folder.size() > 1) folder.pop_back();
    return folder;
}

// While another updater watches the Kolbrin it started, the lock is tried again every watch_slice
// until the watch is over; true once it is taken.
bool TForm1::wait_for_watching_updater() {
    const auto until = installation_->watching_until(start_watch);
    if (!until) return false;
    log_.line("Ein anderes Update beobachtet den Start von Kolbrin!; es wird darauf gewartet");
    // The system's clock gives the other updater's end; the front end's counts this wait.
    const auto waited =
        std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::system_clock::now());
    for (auto left = waited + watch_slice; left > 0ms; left -= watch_slice) {
        pump();
        frontend_.sleep(watch_slice);
        try {
            installation_->lock();
            return true;
        } catch (const install::LockHeld&) {
        }
    }
    return false;
}

// A commit that stopped half-way is undone, with the main program stopped meanwhile (it runs from
// the mixed files); a journal that cannot be trusted is never acted on, and the main program is
// never stopped for it. Once the installation is whole, a main program that an earlier run left
// stopped is started again, and only then are the backups removed.
void TForm1::recover_leftovers() {
    using Leftover = install::Installation::Leftover;
    switch (installation_->leftover()) {
    case Leftover::unfinished:
        log_.line("Eine abgebrochene Installation wird zurückgenommen");
        installation_->mark_stopping();
        // Asked first, as before an update; but whatever it answers, it is stopped then: the
        // installation is a mix until the undo.
        {
            if (const std::string note = system_.processes.leave_main_program_group(); !note.empty())
                log_.line(note);
            Closing closing(system_.processes.request_to_close(main_program_image_name), frontend_, log_);
            if (!closing.wait(close_wait)) closing.log_still_running("wird zwangsweise beendet");
        }
        stop_main_program();
        system_.processes.wait_for_main_program_exit(main_program_image_name);
        installation_->undo_unfinished(); // a failure here goes to the error display; the journal stays
        break;
    case Leftover::unreadable: {
        const auto discarded = installation_->discard_unreadable();
        const std::string unreadable =
            "Das Protokoll eines unterbrochenen Updates ist unlesbar (" + discarded.reason + ")";
        if (!discarded.set_aside)
            log_.line(unreadable + "; da noch keine Datei verschoben war, wurde der Arbeitsbereich entfernt");
        else
            log_.line(
                unreadable + "; der Arbeitsbereich wurde als " + base::quoted(discarded.set_aside_as) +
                " beiseitegelegt. Die Installation kann alte und neue Dateien mischen: das nächste Update "
                "ersetzt jede Datei, doch wurde kolbrin.exe schon ersetzt, meldet Kolbrin! die neue Version "
                "und es wird kein Update angeboten");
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
        start_main_program("Kolbrin! war von einem abgebrochenen Update beendet und wird gestartet");
        installation_->clear_stopping();
    }
    installation_->recover(); // what stays: the backups, a stray staging area
}

void TForm1::end_cancelled(const std::string& during) {
    log_.line("Abgebrochen: das Fenster wurde " + during + " geschlossen");
    frontend_.end_progress();
}

// The release statement (/kb/release) judged against what this installation accepted before; its
// version replaces the version document's, which only older builds go by. What is accepted is kept
// for the next run, the sequence and the bytes' SHA-256; a refusal throws for the error display.
update::ReleaseVerdict TForm1::check_release_statement(const StatementTrust& trust, std::string& newest) {
    const std::optional<update::AcceptedStatement> accepted = accepted_statement();
    Transfers transfers(*this, false);
    const std::optional<std::string> text = update::fetch_release_statement(IdHTTP1, server_, transfers);
    const update::Seconds now = update::utc_now();
    update::ReleaseVerdict verdict;
    try {
        verdict = update::judge_release_statement(
            text ? std::optional<std::string_view>(*text) : std::nullopt, trust.keys, accepted,
            trust.required, now, [this] { return rollout_identifier(); });
    } catch (const base::Failure& f) {
        if (text)
            log_.line("Versionsangabe des Servers: " +
                      base::quoted(base::escape_controls(text->substr(0, 1024))));
        throw;
    }
    if (verdict.without_statement) {
        log_.line("Der Server liefert keine Versionsangabe: es gilt das Versionsdokument");
        return verdict;
    }
    log_.line("Versionsangabe angenommen: Version " + base::quoted(verdict.version) + ", Folgenummer " +
              std::to_string(verdict.accepted.sequence) + ", gültig bis " + verdict.expires_text +
              ", Anteil " + share_text(verdict.share));
    if (verdict.issued_in_future)
        log_.line("Die Versionsangabe ist erst ab " + update::format_utc_time(verdict.issued) +
                  " ausgestellt; die Uhr dieses Rechners geht wohl nach");
    if (verdict.version != newest)
        log_.line("Das Versionsdokument nennt " + base::quoted(newest) + ", es gilt die Versionsangabe");
    newest = verdict.version;
    if (verdict.accepted != accepted) keep_accepted_statement(verdict.accepted);
    // A share within 0 and 100 % takes this installation's place in it: without a kept identifier
    // each run would draw anew until one is inside.
    if (identifier_unkept_ && verdict.share > 0 && verdict.share < 10'000 && verdict.offered) {
        log_.line("Ohne vermerkte Kennung dieser Installation wird eine schrittweise verteilte Version nicht "
                  "angeboten");
        verdict.offered = false;
    }
    return verdict;
}

// The newest version, by the version document and, where the build takes one, the release
// statement. Neither the server setting, the queries nor the parse is guarded: their failures go to
// the error display (a refused release statement among them). Only closing the window meanwhile
// ends the run early: nullopt then, the countdown done.
std::optional<std::string> TForm1::query_newest(std::optional<update::ReleaseVerdict>& verdict) {
    const auto asked = Clock::now();
    pump(); // the window stays alive during the query: its status is painted from here on
    server_ = update::server_address(settings_.update_host, settings_.https_only);
    std::string newest;
    try {
        Transfers transfers(*this, false);
        newest = update::fetch_version_document(IdHTTP1, server_, transfers);
        log_.line("Angebotene Version " + base::quoted(newest) + " (Abfrage " +
                  seconds_text(Clock::now() - asked) + ")");
        if (const auto trust = system_.trust.statement_trust())
            verdict = check_release_statement(*trust, newest);
    } catch (const Cancelled&) {
        end_cancelled("während der Abfrage");
        closing_countdown();
        return std::nullopt;
    }
    return newest;
}

void TForm1::update_check() {
    log_.line("Start: installierte Version " + base::quoted(settings_.argument1) + ", Server " +
              settings_.update_host);
    if (settings_.elevated) {
        elevated_check();
        return;
    }
    if (!take_installation()) return;
    installed_version_ = settings_.argument1;
    const std::string installed = installed_version_;
    if (installed.empty()) {
        log_.line("Ohne Version gestartet");
        set_status(status::start_from_kolbrin);
        pump();
        frontend_.sleep(2000ms);
        closing_countdown();
        return;
    }

    std::optional<update::ReleaseVerdict> verdict;
    const auto queried = query_newest(verdict);
    if (!queried) return;
    const std::string newest = *queried;
    const auto newest_number = update::parse_version_number(newest);
    const auto installed_number = update::parse_version_number(installed);

    if (!update::update_offered(installed_number, newest_number)) {
        log_.line("Keine neue Version");
        countdown(status::no_new_version, 3); // its own countdown, not the closing one
        return;
    }
    // A release that did not start here and was undone is not offered again; a higher one is.
    if (undone(newest)) {
        log_.line("Keine neue Version: " + base::quoted(newest) +
                  " ließ sich nicht starten, wurde zurückgenommen und wird nicht wieder angeboten");
        countdown(status::no_new_version, 3);
        return;
    }
    // A release rolled out in steps reaches this installation only within its share; one pulled
    // (a share of 0) reaches nobody.
    if (verdict && !verdict->without_statement && !verdict->offered) {
        log_.line("Keine neue Version für diese Installation: " + base::quoted(newest) +
                  (verdict->share == 0 ? std::string(" wird zurzeit niemandem angeboten (Anteil 0 %)")
                                       : " wird schrittweise an " + share_text(verdict->share) +
                                             " der Installationen verteilt"));
        countdown(status::no_new_version, 3);
        return;
    }

    const std::string question = "Ihre Version: " + installed + dialog_line_break +
                                 "Aktuelle Version: " + newest + dialog_line_break + "Updaten?";
    if (frontend_.confirm(question) == Frontend::Answer::ok) {
        if (!writable_ && system_.processes.can_elevate()) {
            update_with_rights(newest);
            closing_countdown();
            return;
        }
        if (!writable_) {
            // Only now, with an update accepted, does the missing right matter. Where the user may
            // write the installation itself, only the updater's folder belongs to another (an
            // update run with that one's rights made it).
            log_.line("Das Update kann ohne Schreibrechte nicht installiert werden");
            bool owner = false;
            try {
                files_.probe_new_file(installation_folder());
                owner = true;
            } catch (const base::Failure&) {
            }
            frontend_.message_box(
                owner ? "Der Ordner " + installation_folder() + install::separator() +
                            install::work_folder_name +
                            " gehört einem anderen Benutzer (einem Update mit dessen Rechten). Bitte "
                            "aktualisieren "
                            "Sie Kolbrin! mit dessen Rechten oder entfernen Sie den Ordner."
                      : "Kolbrin! ist in einem Ordner installiert, in den Sie nicht schreiben dürfen (" +
                            installation_folder() +
                            "). Bitte aktualisieren Sie es mit den Rechten seines Besitzers.");
            closing_countdown();
            return;
        }
        update_installation(newest);
    } else {
        log_.line("Update abgelehnt");
        closing_countdown();
    }
}

void TForm1::update_installation(const std::string& newest_version_text) {
    const bool prepared = download_and_prepare(newest_version_text);
    if (needs_rights_) { // found missing in the preparation: asked for before anything is stopped
        update_with_rights(newest_version_text);
    } else if (prepared) {
        if (frontend_.confirm(std::string("Kolbrin! muss geschlossen werden") + dialog_line_break + "OK?") ==
            Frontend::Answer::ok) {
            install_prepared(newest_version_text);
        } else {
            log_.line("Beenden von Kolbrin! abgelehnt");
            installation_->discard();
        }
    }
    closing_countdown();
}

// What a preparation found beside the files, as the log tells it.
void TForm1::log_prepared(const install::Installation::Prepared& prepared) {
    using RecordState = install::Installation::Prepared::RecordState;
    const char* what_goes = prepared.dropped_listed ? ": es entfällt, was das Delta als entfallen nennt"
                                                    : ": es wird nichts entfernt";
    if (prepared.record == RecordState::unreadable)
        log_.line("Der Eintrag der installierten Version ist unlesbar (" + prepared.record_problem + ")" +
                  what_goes);
    if (prepared.record == RecordState::none)
        log_.line(std::string("Ohne Eintrag der installierten Version") + what_goes);
    for (const std::string& path : prepared.cleared)
        log_.line("Steht der neuen Version im Weg und wird ersetzt: " + path);
    for (const std::string& path : prepared.removed)
        log_.line("Entfällt mit der neuen Version: " + path);
    for (const std::string& path : prepared.kept)
        log_.line("Entfällt mit der neuen Version, bleibt aber, da geändert oder nicht erreichbar: " + path);
}

// One archive, the delta or the full one, downloaded into memory, its signature checked, read
// into the release it holds by `read` (which keeps what the release refers to), and decoded into
// the staging area while the main program still runs. Its memory goes once it is prepared.
void TForm1::prepare(const std::string& what, const std::string& preparation, const Fetch& fetch,
                     const ReadRelease& read) {
    base::ByteBuffer archive;
    auto step = Clock::now();
    {
        Transfers transfers(*this, true);
        fetch(archive, transfers);
    }
    log_.line(what + ": " + std::to_string(archive.size()) + " Bytes in " +
              seconds_text(Clock::now() - step));
    step = Clock::now();
    const install::Release release = read({archive.data(), archive.size()});
    const auto prepared = installation_->prepare(release, [this](std::uint64_t done, std::uint64_t total) {
        frontend_.set_progress(done, total);
        keep_alive();
    });
    log_.line(preparation + ": " + seconds_text(Clock::now() - step));
    log_prepared(prepared);
    previous_version_ = prepared.record_version.empty() ? installed_version_ : prepared.record_version;
}

// A build that checks signatures first asks for the delta from the installed version; any failure
// of it but a cancel leads to the full archive, once, with the cause in the log and no message.
// The full archive that could not be installed counts as a failed download: the main program is
// never stopped for it. False when the update ends here (the failure shown, or the window closed).
bool TForm1::download_and_prepare(const std::string& newest_version_text) {
    set_status(status::downloading);
    pump();
    const std::string& installed = installed_version_;
    // A manifest whose signature verified still says what the release drops where the delta then
    // fails.
    std::optional<delta::Manifest> dropped;
    try {
        if (system_.trust.takes_deltas()) {
            try {
                zip::ArchiveLayout layout;
                std::optional<delta::DeltaArchive> delta;
                prepare(
                    "Delta von " + base::quoted(installed), "Vorbereitung aus dem Delta",
                    [&](base::ByteBuffer& archive, update::ArchiveSink& sink) {
                        update::fetch_delta_archive(IdHTTP1, server_, newest_version_text, installed, archive,
                                                    limits_.max_archive_size, sink);
                    },
                    [&](std::span<const char> archive) {
                        layout = system_.trust.verify_delta_archive(newest_version_text, installed, archive);
                        delta = delta::read_delta_archive(archive, layout, newest_version_text, installed);
                        dropped = delta->manifest;
                        return install::release_of(*delta);
                    });
                frontend_.end_progress();
                return true;
            } catch (const std::exception&) {
                log_.line("Delta nicht verwendbar, es folgt das vollständige Archiv: " +
                          current_cause().text);
                installation_->discard();
            }
        }
        zip::ArchiveLayout layout;
        prepare(
            "Download", "Vorbereitung",
            [&](base::ByteBuffer& archive, update::ArchiveSink& sink) {
                update::fetch_update_archive(IdHTTP1, server_, newest_version_text, archive,
                                             limits_.max_archive_size, sink);
            },
            [&](std::span<const char> archive) {
                layout = system_.trust.verify_update_archive(newest_version_text, archive);
                install::Release release = install::release_of(archive, layout, newest_version_text);
                if (dropped) {
                    release.dropped = install::dropped_by(*dropped);
                    release.lists_dropped = true;
                }
                return release;
            });
    } catch (const Cancelled&) {
        installation_->discard();
        end_cancelled("während des Downloads");
        return false;
    } catch (const std::exception&) {
        const Cause cause = current_cause();
        log_.line("unbekannter Fehler beim Download: " + cause.text);
        if (settings_.elevated) exit_status_ = elevated_failed;
        installation_->discard();
        frontend_.end_progress();
        // Something of the user's in the way, or a right the user lacks, is for the user to see;
        // any other cause is in the log.
        // A right missing leads first to the instance with administrator rights, where there can
        // be one; only that one, still lacking it, refuses.
        if (cause.kind == base::FailureKind::no_write_access && !settings_.elevated &&
            system_.processes.can_elevate()) {
            needs_rights_ = true;
            return false;
        }
        const bool for_the_user = cause.kind == base::FailureKind::installation_refused ||
                                  cause.kind == base::FailureKind::no_write_access;
        frontend_.message_box(for_the_user ? cause.message : unknown_failure);
        return false;
    }
    frontend_.end_progress();
    return true;
}

// The main program stopped, the prepared files moved into place, the main program started again.
void TForm1::install_prepared(const std::string& newest_version_text) {
    try {
        auto step = Clock::now();
        set_status(status::closing_kolbrin);
        installation_->mark_stopping();
        if (const std::string note = system_.processes.leave_main_program_group(); !note.empty())
            log_.line(note);
        auto closing = std::make_unique<Closing>(system_.processes.request_to_close(main_program_image_name),
                                                 frontend_, log_);
        switch (close_main_program(*closing)) {
        case CloseOutcome::closed:
            break;
        case CloseOutcome::stop:
            // Terminating a program that still has unsaved work loses it: only with the user's consent.
            closing->log_still_running("wird zwangsweise beendet");
            break;
        case CloseOutcome::cancel:
            cancel_after_close_request(std::move(closing));
            return;
        }
        stop_main_program();
        pause_step(1000ms);
        set_status(status::unpacking);
        system_.processes.wait_for_main_program_exit(main_program_image_name);
        stop_late_starts(*closing);
        log_.line("Kolbrin! beendet: " + seconds_text(Clock::now() - step));
        step = Clock::now();
        const auto committed =
            installation_->commit(); // only renames: every file was decoded before the stop
        log_.line("Installiert: " + seconds_text(Clock::now() - step));
        for (const std::string& path : committed.in_use)
            log_.line("Entfällt mit der neuen Version, bleibt aber, da in Gebrauch: " + path);
        for (const std::string& path : committed.replaced)
            log_.line("Entfällt mit der neuen Version, bleibt aber, da seit der Vorbereitung ersetzt: " +
                      path);
        // Within the pause before the start, so that it adds nothing to the time Kolbrin is down.
        const auto pause_start = frontend_.now();
        return_changed_removals();
        pause_step(std::max(0ms, 1000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                              frontend_.now() - pause_start)));
        if (settings_.elevated) {
            // The first instance starts Kolbrin, as the user, and watches it: the backups stay
            // for its undo, and go at the next run with these rights.
            installation_->keep_backups();
            installation_->clear_stopping();
            delete_leftover_archive();
            // The first instance's watch of this release, and the time the user may take at a
            // prompt for its undo: only within it does an undo with these rights act.
            const RightsWatch mark{newest_version_text,
                                   update::utc_now() + std::chrono::duration_cast<std::chrono::seconds>(
                                                           start_watch + rights_watch_grace)
                                                           .count()};
            try {
                installation_->kept().write(rights_watch_name, format_rights_watch(mark));
            } catch (const base::Failure& f) {
                log_.line("Die Frist für eine Rücknahme kann nicht vermerkt werden: " + f.message());
            }
            exit_status_ = elevated_installed;
            set_status(status::succeeded);
            log_.line("Update erfolgreich; Kolbrin! startet der Updater ohne Administratorrechte");
            pause_step(1000ms);
            return;
        }
        set_status(status::starting_kolbrin);
        // Started as the updater's own child and watched for start_watch, the backups kept
        // meanwhile: a release that does not start is undone from them.
        if (auto started = start_main_program("")) {
            const auto now = frontend_.now();
            start_watch_ = StartWatch{std::move(started), now, now + start_watch, newest_version_text,
                                      previous_version_};
            installation_->mark_watching(std::chrono::system_clock::now() + start_watch);
        }
        installation_->clear_stopping();
        log_.line("Kolbrin! gestartet");
        if (!start_watch_) end_start_watch(); // nothing to watch: the backups go now
        pause_step(1000ms);
        if (start_undone_) return;
        set_status(status::succeeded);
        delete_leftover_archive();
        log_.line("Update erfolgreich");
        pause_step(1000ms);
    } catch (const std::exception&) {
        const Cause cause = current_cause();
        const bool restored = cause.kind == base::FailureKind::commit_undone;
        log_.line("unbekannter Fehler bei der Installation: " + cause.text +
                  (restored ? " (die alte Version ist wiederhergestellt)" : ""));
        if (settings_.elevated) exit_status_ = elevated_failed;
        frontend_.message_box(unknown_failure);
        // The user asked for an update, not for Kolbrin to vanish: the restored version runs again.
        if (restored) {
            start_main_program("");
            installation_->clear_stopping();
        }
    }
}

std::string share_text(std::uint32_t share) {
    std::string text = std::to_string(share / 100);
    if (const std::uint32_t rest = share % 100; rest != 0) {
        text += ',';
        text += static_cast<char>('0' + rest / 10);
        if (rest % 10 != 0) text += static_cast<char>('0' + rest % 10);
    }
    return text + " %";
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
