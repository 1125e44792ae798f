// The updater's window and its run: `TForm1` with the status line `Label1` and the HTTP client
// `IdHTTP1`. The run is a short sequence of steps, each in a file of its own, taking values and
// giving values: the session (session.hpp), the check (check.hpp), the question, the preparation
// (preparation.hpp), the close and the commit (installing.hpp), the start watch and the undo
// (start_watch.hpp), and the half that needs administrator rights (rights.hpp); beside the update,
// the commands that only answer (commands.cpp), and the run in the background (background.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/check.hpp"
#include "app/frontend.hpp"
#include "app/main_program.hpp"
#include "app/pacing.hpp"
#include "app/preparation.hpp"
#include "app/run_context.hpp"
#include "app/run_log.hpp"
#include "app/services.hpp"
#include "app/session.hpp"
#include "app/settings.hpp"
#include "app/start_watch.hpp"
#include "app/status_texts.hpp"
#include "app/window_gate.hpp"
#include "net/http_client.hpp"
#include "update/update_server.hpp"

namespace kolbrin::app {

class KeptDownload;

class TForm1 {
public:
    TForm1(Frontend& frontend, System system, Settings settings, update::ExchangeLimits limits = {});

    // Creation: clears the activated flag and sleeps one second. (Version texts always parse with
    // "." as the decimal separator: the parser reads no locale, so there is nothing to force.)
    void FormCreate();
    // Every activation; the first one performs the update run. A failure the run does not
    // guard leaves here for the default error display.
    void FormActivate();
    // What the run leaves for after its window has closed: the rest of the watch of the new
    // release's Kolbrin (start_watch), and after a cancelled close the processes that did not
    // close, watched for the rest of cancelled_close_watch, Kolbrin started again when they end;
    // a run in the background that installed nothing stays while this installation's Kolbrin runs,
    // and has its next check made by a new run of its own. Called by the front end once its window
    // has gone.
    void after_close();

    const std::string& Label1() const { return pacing_.status(); }
    // Into the run's log: what a front end without a window was given to show (a quiet run's).
    void log_message(const std::string& text) { log_.line("Meldung: " + text); }
    // The program's exit code: 0, or in an instance with administrator rights what it did
    // (elevated_installed ...).
    int exit_status() const { return static_cast<int>(exit_status_); }

private:
    // How an update that the user accepted ended.
    enum class Installed { nothing, failed, installed };
    void update_check();
    void run_command();
    void show_channel();
    void choose_channel(const std::string& name);
    void show_status();
    void choose_background(const std::string& choice);
    bool background_applies();
    bool take_stay_lock();
    void stay_while_kolbrin_runs();
    // A line of the system's services for the log, where it has one.
    void log_problem(const std::string& problem) {
        if (!problem.empty()) log_.line(problem);
    }
    void update_in_background(const Offer& offer, const std::string& installed);
    Prepared prepare_yielding(const Offer& offer, const std::string& installed, KeptDownload& kept);
    void set_background(bool on, const std::string& why);
    bool skip_holds(const Offer& offer, const std::optional<update::ReleaseNotes>& notes);
    bool offer_accepted(const Offer& offer, const std::string& installed);
    void no_new_version(const std::string& why);
    Installed update_installation(const Offer& offer, const std::string& installed);
    Installed install_prepared(const Offer& offer, const Prepared& prepared);
    Installed install_quietly(const Offer& offer);
    void cancel_after_close_request(std::unique_ptr<Closing> closing);
    void start_new_release(const std::string& version, const std::string& previous, bool with_rights);
    void update_with_rights(const Offer& offer, const std::string& installed);
    std::uint32_t run_as_elevated();
    std::optional<StartWatch::State> pause(std::chrono::milliseconds duration);
    StartWatch::State settle_start_watch();
    void count_down(const std::string& text, int from);
    void closing_countdown() { count_down(status::closing, 2); }
    Ticker* watching() { return watch_ ? &*watch_ : nullptr; }

    Frontend& platform_;
    System system_;
    Settings settings_;
    RunLog log_;
    // What the steps show through: nothing until a run in the background shows its window.
    WindowGate frontend_;
    LoggedFileSystem files_;
    update::ExchangeLimits limits_;
    net::HttpClient IdHTTP1;
    Pacing pacing_;
    MainProgram main_program_;
    RunContext run_;
    Session session_;
    // What the end of the run watches, beyond the window where it must: the new release's Kolbrin
    // after its start, and Kolbrin that did not close when the update was cancelled.
    std::optional<StartWatch> watch_;
    std::optional<RestartWatch> restart_;
    std::uint32_t exit_status_ = 0;
    // This run prepares the update in the background (app/background.hpp); the connection was
    // found metered.
    bool background_ = false;
    bool metered_ = false;
    // The stay while Kolbrin runs: its lock, held from the start of a run in the background to the
    // end of the stay; whether the run stays (it installed nothing); the version answered Später
    // during the stay, not asked again.
    std::unique_ptr<install::FileLock> stay_lock_;
    bool stay_ = false;
    std::string later_;
    // Set by the first activation; cleared only by FormCreate, so the run happens once per window.
    bool activated_ = false;
};

// The default error display's text: a full stop is appended when the last character's code is
// above that of "." (so none after a blank, a line break, a quote, a parenthesis or a point).
std::string with_full_stop(const std::string& message);

// The application title: the executable's file name after its last "\" (or "/"), cut at its
// first ".", every character after the first in lower case.
std::string application_title(const std::string& executable_path);

// Runs an activation the way the window system's handler does: a failure that escapes it goes
// to the default error display. Returns false when it did.
bool activate(TForm1& form, Frontend& frontend);

} // namespace kolbrin::app
