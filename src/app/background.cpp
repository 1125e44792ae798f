// Portable code only: the choice of updates in the background, and the run that prepares one
// unseen and asks once it is ready.
#include "app/background.hpp"

#include <exception>
#include <thread>

#include "app/kept_download.hpp"
#include "app/preparation.hpp"
#include "app/updatemain.hpp"
#include "base/text.hpp"
#include "install/kept_files.hpp"
#include "install/names.hpp"
#include "update/release_notes.hpp"
#include "update/version.hpp"

namespace kolbrin::app {

std::optional<bool> parse_background_choice(std::string_view text) {
    if (text == background_on) return true;
    if (text == background_off) return false;
    return std::nullopt;
}

std::optional<bool> kept_background_choice(install::FileSystem& fs, const Settings& settings) {
    const std::string own = settings.updater_directory + install::names::work_folder;
    for (const std::string& folder : {own, settings.user_state_directory}) {
        if (folder.empty()) continue;
        const auto text = install::KeptFiles(fs, folder).read(install::names::background_choice, 16);
        if (const auto choice = text ? parse_background_choice(*text) : std::nullopt) return choice;
    }
    return std::nullopt;
}

bool background_chosen(install::FileSystem& fs, const Settings& settings) {
    if (settings.command != Command::update || settings.quiet || settings.elevated) return false;
    if (settings.policies.background) return *settings.policies.background;
    return kept_background_choice(fs, settings).value_or(false);
}

// Whether this run goes on in the background: chosen, and possible here. Where it is not, the
// reason is logged and the run asks as always.
bool TForm1::background_applies() {
    if (!settings_.background) return false;
    // Started without a version, or by the user's own search: what the run says is for the user
    // to see at once.
    if (settings_.argument1.empty()) return false;
    if (settings_.asked_by_user && !settings_.recheck) {
        log_.line("Die Suche ist erbeten: sie zeigt ihr Fenster, nicht im Hintergrund");
        return false;
    }
    if (!session_.writable()) {
        log_.line("Updates im Hintergrund gelten nur, wo die Installation beschrieben werden kann: es wird "
                  "gefragt wie bisher");
        return false;
    }
    if (system_.cost.metered()) {
        metered_ = true;
        log_.line(settings_.recheck
                      ? "Die Verbindung ist getaktet: kein Download im Hintergrund"
                      : "Die Verbindung ist getaktet: kein Download im Hintergrund, es wird gefragt wie "
                        "bisher");
        return false;
    }
    log_.line("Updates im Hintergrund: die Suche, der Download und die Vorbereitung ohne Fenster");
    later_ = settings_.later_version;
    stay_ = true;
    return true;
}

// The lock of the stay, held from here to its end. False where another run holds it: that one
// stays while Kolbrin runs and checks again itself, so this one ends at once (logged). Where the
// lock cannot be had at all the run goes on, without a stay.
bool TForm1::take_stay_lock() {
    const std::string path =
        session_.installation().kept().folder() + install::separator() + install::names::background_stay;
    try {
        stay_lock_ = files_.lock_file(path);
    } catch (const install::LockHeld&) {
        log_.line("Ein Updater im Hintergrund bleibt schon, solange Kolbrin! läuft: dieser endet");
        stay_ = false;
        return false;
    } catch (const base::Failure& f) {
        log_.line("Ohne Sperre für das Bleiben im Hintergrund: " + f.message());
        stay_ = false;
    }
    return true;
}

// The stay: without a window, holding nothing of the installation, while a Kolbrin of this
// installation runs; once the interval has passed, the next check is a new run's, started here,
// which stays in turn. The version answered Später goes with it, and is not asked again.
void TForm1::stay_while_kolbrin_runs() {
    session_.release();
    const std::uint32_t hours = settings_.policies.check_interval_hours.value_or(24);
    log_.line("Bleibt im Hintergrund, solange Kolbrin! läuft; die nächste Suche in " + std::to_string(hours) +
              (hours == 1 ? " Stunde" : " Stunden"));
    log_problem(system_.priority.lower_process());
    const bool ended = system_.processes.wait_while_installation_runs(settings_.updater_directory,
                                                                      std::chrono::hours(hours));
    log_problem(system_.priority.restore_process());
    if (ended) {
        log_.line("Kolbrin! läuft nicht mehr: der Updater im Hintergrund endet");
        return;
    }
    stay_lock_.reset(); // the next run takes it
    const std::vector<std::string> next{recheck_switch, later_.empty() ? std::string("-") : later_,
                                        settings_.argument1};
    log_.line(system_.processes.start_updater(next)
                  ? "Die nächste Suche ist ein neuer Lauf"
                  : "Der Updater für die nächste Suche lässt sich nicht starten");
}

// The choice kept where this run keeps its state; turning it off deletes a kept download.
void TForm1::set_background(bool on, const std::string& why) {
    install::KeptFiles* place = session_.kept();
    try {
        if (place == nullptr) throw base::Failure("Kein Ort für den Zustand des Updaters");
        place->write(install::names::background_choice, on ? background_on : background_off);
        log_.line(std::string("Updates im Hintergrund: ") + on_or_off(on) + " (" + why + ")");
    } catch (const base::Failure& f) {
        log_.line("Updates im Hintergrund können nicht vermerkt werden: " + f.message());
        throw;
    }
    settings_.background = on;
    if (!on && session_.has_installation() && session_.writable())
        KeptDownload::drop_all(run_, session_.installation().kept().folder(), "Updates im Hintergrund aus");
}

// The download and the preparation at low priority: on a thread of their own (Linux lowers that
// thread alone), the process in its background mode meanwhile (Windows). The window is hidden, so
// nothing reaches the platform's front end from that thread; this one waits for it.
Prepared TForm1::prepare_yielding(const Offer& offer, const std::string& installed, KeptDownload& kept) {
    log_problem(system_.priority.lower_process());
    Prepared prepared;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            log_problem(system_.priority.lower_this_thread());
            prepared = prepare_update(run_, session_, offer, installed, &kept);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    log_problem(system_.priority.restore_process());
    if (failure) std::rethrow_exception(failure);
    return prepared;
}

// `offer` is above the installed version and offered to this installation: the notes and the
// skip as the question has them, the download (or what an earlier run kept of it) and the
// preparation without a window; then the window and the one question whether to install what is
// ready. Nothing is installed without the answer "Jetzt installieren".
void TForm1::update_in_background(const Offer& offer, const std::string& installed) {
    const std::optional<update::ReleaseNotes> notes = fetch_offer_notes(run_, offer);
    if (skip_holds(offer, notes)) return;
    // Asked once while one Kolbrin runs: what the user answered Später to waits for its next start.
    bool asked_before = false;
    try {
        const update::VersionNumber later = update::parse_version_number(later_);
        asked_before =
            !update::update_offered(later, offer.number) && !update::update_offered(offer.number, later);
    } catch (const base::Failure&) {
        // none, or not a version
    }
    if (asked_before) {
        log_.line("Version " + base::quoted(offer.version) +
                  " wurde schon mit Später beantwortet: gefragt wird beim nächsten Start von Kolbrin!");
        closing_countdown();
        return;
    }
    KeptDownload kept(run_, session_.installation().kept().folder(), offer.version, installed);
    const Prepared prepared = prepare_yielding(offer, installed, kept);
    if (prepared.how == Prepared::How::needs_rights) {
        stay_ = false;
        // Only the instance with administrator rights can install it: asked for as always.
        log_.line("Das Update braucht Administratorrechte: es wird gefragt wie bisher");
        frontend_.show();
        if (offer_accepted(offer, installed)) update_with_rights(offer, installed);
        closing_countdown();
        return;
    }
    if (prepared.how != Prepared::How::ready) {
        log_.line("Die Vorbereitung im Hintergrund ist gescheitert: niemandem angezeigt, der nächste Start "
                  "versucht es wieder");
        closing_countdown();
        return;
    }
    UpdateQuestion question =
        offer_question(run_, offer, installed,
                       session_.has_installation() ? session_.installation().recorded_version() : "", notes);
    question.prepared = true;
    question.text = "Kolbrin! " + offer.version + " ist bereit." + dialog_line_break +
                    "Kolbrin! muss zum Installieren geschlossen werden.";
    question.size = update::download_size_text(prepared.downloaded);
    if (!settings_.policies.background)
        question.check_box = UpdateQuestion::CheckBox{"Updates im Hintergrund", true};
    log_.line("Version " + base::quoted(offer.version) + " ist vorbereitet: die Frage");
    pacing_.set_status(status::ready);
    frontend_.show();
    const UpdateReply reply = frontend_.ask_update(question);
    if (question.check_box && !reply.checked) {
        try {
            set_background(false, "mit der Frage zur vorbereiteten Version");
        } catch (const base::Failure&) {
            // logged; the answer counts all the same
        }
    }
    switch (reply.answer) {
    case UpdateAnswer::ok:
        stay_ = false;
        log_.line("Jetzt installieren");
        if (install_prepared(offer, prepared) == Installed::installed) kept.drop("installiert");
        break;
    case UpdateAnswer::skip:
        session_.remember_skipped(offer.version);
        session_.installation().discard();
        kept.drop("übersprungen");
        break;
    case UpdateAnswer::cancel:
        later_ = offer.version;
        session_.installation().discard();
        log_.line(settings_.background ? "Später: der Download bleibt für den nächsten Start" : "Später");
        break;
    }
    closing_countdown();
}

} // namespace kolbrin::app
