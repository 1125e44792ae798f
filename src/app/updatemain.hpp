// The updater's window and its run: `TForm1` with the status line `Label1` and the HTTP client
// `IdHTTP1`, the timing primitives, the update check and the update installation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/closing.hpp"
#include "app/frontend.hpp"
#include "app/run_log.hpp"
#include "app/status_texts.hpp"
#include "base/byte_buffer.hpp"
#include "install/installation.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "process/stop_main_program.hpp"
#include "signature/ecdsa.hpp"
#include "update/release_check.hpp"
#include "update/update_server.hpp"
#include "zip/archive_check.hpp"

namespace kolbrin::app {

// An instance of the updater that the first one started with administrator rights (Windows), for
// the half of an update that needs them. Any program of the user's can start it with any
// arguments: what it is handed is only a question. It asks the build's own server itself, takes the
// installed version from the installation, and checks everything again.
struct Elevated {
    // Install: the version the user accepted (the server's newest must be that one). Undo: the
    // release that did not start, whose finished commit goes back, only during the first
    // instance's watch of it (rights_watch.hpp).
    std::string offered;
    bool undo = false;
    std::uint32_t parent = 0; // the first instance's process id, for the log
};

// How an instance with administrator rights ends, as its exit code; any other end counts as failed.
inline constexpr std::uint32_t elevated_installed = 10;
inline constexpr std::uint32_t elevated_nothing = 11; // nothing was changed
inline constexpr std::uint32_t elevated_failed = 12;  // it told the user itself
inline constexpr std::uint32_t elevated_undone = 13;
// What it shows where it cannot tell the installed version (no record, no version resource).
inline constexpr const char* installed_version_unknown =
    "Die installierte Version von Kolbrin! lässt sich nicht feststellen; das Update wurde nicht installiert.";
// The command lines it is started with: SWITCH INSTALLED OFFERED PID.
inline constexpr const char* elevated_switch = "--elevated";
inline constexpr const char* elevated_undo_switch = "--elevated-undo";

// The user declined the system's prompt for administrator rights.
class ElevationDeclined : public base::Failure {
public:
    using Failure::Failure;
};

// What the run is given when it starts.
struct Settings {
    std::string argument1;         // the installed version text, empty when absent
    std::string updater_directory; // with its trailing separator
    std::string update_host;       // the server setting as given: [http[s]://]host[:port]
    bool https_only = false;       // the build's own server is an https one: take no other
    // The user's own folder for this installation's state where the installation's cannot be
    // written (full, without a trailing separator; empty: none): NAME-HASH in the user's folder
    // for the updater, user_shared_directory (user_state_name).
    std::string user_state_directory;
    std::optional<Elevated> elevated; // set in an instance started with administrator rights
    // The build's own server, the only one an instance with administrator rights asks (its
    // environment is the user's to change: settings_from makes it that instance's update_host);
    // the first instance tells the user where its own setting differs. Empty: not known.
    std::string build_host;
    // The user's folder for the updater (%LOCALAPPDATA%\Kolbrin, $XDG_STATE_HOME/kolbrin): the
    // folders of each installation's state, and the versions undone that apply to every one.
    std::string user_shared_directory;
};

// The name of an installation's folder of state among the user's: the installation folder's last
// name reduced to A-Z, a-z, 0-9, "_" and "-" and to at most 32 characters, "-", and the first 12
// hexadecimal digits of the SHA-256 of `normalised`, its full path as the system resolves it.
std::string user_state_name(const std::string& updater_directory, const std::string& normalised);

// How a program the updater started ended.
struct ExitStatus {
    // Ended by a signal (Linux), or with an NTSTATUS error code (Windows: 0xC0000135 for a library
    // the loader did not find): a crash.
    bool crashed = false;
    std::uint32_t code = 0; // the exit code, or the signal
    // An end the program chose, with 0: the user closed it.
    bool normal() const { return !crashed && code == 0; }
    // "Status 3", "Status 0xC0000135", "Signal 11", for the log.
    std::string text() const;
};

// The main program as the updater started it, watched until it ends.
class StartedProgram {
public:
    virtual ~StartedProgram() = default;
    // How it ended, once it has; nullopt while it runs.
    virtual std::optional<ExitStatus> ended() = 0;
};

// The running instances of the main program: asked to close, stopped, started. The program's
// come from the platform (system.hpp); the tests play theirs.
class Processes {
public:
    virtual ~Processes() = default;
    // A request to every running process of that image name to close, as the user would close it;
    // nothing is asked before its first walk.
    virtual std::unique_ptr<process::CloseRequest> request_to_close(std::string_view image_name) = 0;
    // Takes the updater out of reach of whatever ends the main program's process group; a line for
    // the log where it cannot, empty otherwise.
    virtual std::string leave_main_program_group() = 0;
    // Terminates every process of that image name, without waiting; the result is not looked at.
    virtual bool stop_main_program(std::string_view image_name) = 0;
    // Waits, bounded, until no process of that image name runs any more.
    virtual void wait_for_main_program_exit(std::string_view image_name) = 0;
    // Whether a process of that image name runs that the updater could stop.
    virtual bool main_program_running(std::string_view image_name) = 0;
    // Starts the main program with "dontupdate"; what can be watched of it (none where the
    // system cannot tell how it ends).
    virtual std::unique_ptr<StartedProgram> start_main_program(const std::string& updater_directory) = 0;
    // The version text the main program's file in the updater directory names of itself (Windows:
    // the ProductVersion of kolbrin.exe's version resource, its first translation); nullopt where
    // it names none.
    virtual std::optional<std::string> main_program_version(const std::string& updater_directory) = 0;
    // Whether the updater can be started again with administrator rights (Windows, through the
    // system's prompt); elsewhere the user is told to update as the installation's owner.
    virtual bool can_elevate() = 0;
    // The updater itself, started so with `arguments` (elevated_switch ...); what can be watched of
    // it. Throws ElevationDeclined where the user declined the prompt, base::Failure where it could
    // not be started.
    virtual std::unique_ptr<StartedProgram> start_elevated(const std::vector<std::string>& arguments) = 0;
};

// What makes a release statement count: a signature by one of `keys`; `required`: the build
// refuses a server that has none, even before one was ever accepted.
struct StatementTrust {
    std::vector<signature::PublicKey> keys;
    bool required = false;
};

// What the build trusts: a downloaded archive's signature checked, and the archive examined once
// (the layout every later step works from). Throws base::Failure on a fault.
class Trust {
public:
    virtual ~Trust() = default;
    virtual zip::ArchiveLayout verify_update_archive(std::string_view version_text,
                                                     std::span<const char> archive) = 0;
    // Whether this build asks for deltas: only one that checks signatures does.
    virtual bool takes_deltas() = 0;
    // The same for a delta from `from_version_text` to `version_text`.
    virtual zip::ArchiveLayout verify_delta_archive(std::string_view version_text,
                                                    std::string_view from_version_text,
                                                    std::span<const char> archive) = 0;
    // What a release statement must be; nullopt where this build asks for none (one that checks no
    // signatures).
    virtual std::optional<StatementTrust> statement_trust() = 0;
};

// What the run does to the system around it, one service each (as leveldb's Env has them): the
// processes, the trust in archives, the files of the installation, and the way requests go.
struct System {
    Processes& processes;
    Trust& trust;
    install::FileSystem& files;
    net::RouteFinder routes; // direct where empty
};

inline constexpr const char* main_program_image_name = "kolbrin.exe";
// What the user sees of a failure whose cause is only for the log.
inline constexpr const char* unknown_failure = "unbekannter Fehler";
inline constexpr const char* relaunch_argument = "dontupdate";
inline constexpr const char* leftover_archive_name = "update.zip";

// How long the main program is given to close on the request (and again each time the user chooses
// to wait longer); how long one started after the stop is given before the commit; how long the
// processes that did not close are watched after the user cancelled, to start Kolbrin again when
// they end after all.
inline constexpr std::chrono::milliseconds close_wait{10'000};
inline constexpr std::chrono::milliseconds late_close_wait{2'000};
inline constexpr std::chrono::milliseconds cancelled_close_watch{60'000};
// How long the new release's Kolbrin is watched after its start: one that ends within it by a
// crash or with an exit code other than 0 did not start, and the update is undone.
inline constexpr std::chrono::milliseconds start_watch{10'000};
// How often a watch looks.
inline constexpr std::chrono::milliseconds watch_slice{100};
// The question when the main program has not closed: its text has a line break (line feed,
// carriage return) after the first sentence.
inline constexpr const char* still_running_question =
    "Kolbrin! ist noch nicht beendet.\n\rJetzt beenden? Nicht gespeicherte Änderungen gehen verloren.";

// The text `--help` and `-h` answer.
inline constexpr const char* usage_text = "Aufruf: update VERSION (die installierte Version von Kolbrin!)";
// Whether argument 1 asks for the usage rather than naming a version.
bool usage_requested(const std::string& argument1);

// Thrown by the run's hooks when the user closed the window during the download or its
// preparation: the update ends as a Cancel does. Not a std::exception, so that no handler takes
// it for a failure.
struct Cancelled {};

class TForm1 {
public:
    TForm1(Frontend& frontend, System system, Settings settings, update::ExchangeLimits limits = {});

    // Creation: clears the activated flag and sleeps one second. (Version texts always parse with
    // "." as the decimal separator: the parser reads no locale, so there is nothing to force.)
    void FormCreate();
    // Every activation; the first one performs the update run. A failure the run does not
    // guard leaves here for the default error display.
    void FormActivate();

    // Timing primitives.
    void set_status(const std::string& text);
    void pump();
    void pause_step(std::chrono::milliseconds duration);
    void closing_countdown();
    void close_window();
    // What the run leaves for after its window has closed: the rest of the watch of the new
    // release's Kolbrin (start_watch), and after a cancelled close the processes that did not
    // close, watched for the rest of cancelled_close_watch, Kolbrin started again when they end.
    // Called by the front end once its window has gone.
    void after_close();

    const std::string& Label1() const { return label1_; }
    // The program's exit code: 0, or in an instance with administrator rights what it did
    // (elevated_installed ...).
    int exit_status() const { return static_cast<int>(exit_status_); }

private:
    class Transfers;
    void keep_alive();
    void countdown(const std::string& text, int from);
    enum class CloseOutcome { closed, stop, cancel };
    CloseOutcome close_main_program(Closing& closing);
    void stop_late_starts(Closing& closing);
    void stop_main_program();
    std::unique_ptr<StartedProgram> start_main_program(const std::string& why);
    void wait(std::chrono::milliseconds duration);
    bool watch_start();
    void end_start_watch();
    void undo_failed_start(const ExitStatus& status);
    void stop_failed_release();
    bool undo_with_rights(const std::string& version, const std::string& previous);
    bool undone(const std::string& version);
    void remember_undone(const std::string& version);
    bool wait_for_watching_updater();
    void cancel_after_close_request(std::unique_ptr<Closing> closing);
    bool take_installation(bool recover = true);
    std::optional<std::string> query_newest(std::optional<update::ReleaseVerdict>& verdict);
    void elevated_check();
    void elevated_undo();
    std::optional<std::string> elevated_installed_version();
    std::string elevated_refusal(const std::string& newest, const std::string& installed,
                                 const std::optional<update::ReleaseVerdict>& verdict);
    void update_with_rights(const std::string& newest_version_text);
    // How the instance with administrator rights ended: the user declined the prompt, it could not
    // be started, or it ended with `status`.
    struct RightsEnd {
        enum class How { declined, not_started, ended } how = How::ended;
        ExitStatus status;
        bool ended_with(std::uint32_t code) const {
            return how == How::ended && !status.crashed && status.code == code;
        }
    };
    RightsEnd run_with_rights(const std::string& switch_text, const std::string& installed,
                              const std::string& offered);
    void start_when_none_runs();
    void go_on_without_rights(const base::Failure& why);
    install::KeptFiles* kept();
    install::KeptFiles* user_kept(bool make);
    install::KeptFiles* user_shared();
    bool user_folder_usable(const std::string& folder, bool make);
    void log_elsewhere(const std::string& why);
    std::string installation_folder() const;
    void recover_leftovers();
    update::ReleaseVerdict check_release_statement(const StatementTrust& trust, std::string& newest);
    std::optional<update::AcceptedStatement> accepted_statement();
    void keep_accepted_statement(const update::AcceptedStatement& accepted);
    std::string rollout_identifier();
    void update_check();
    void update_installation(const std::string& newest_version_text);
    bool download_and_prepare(const std::string& newest_version_text);
    using Fetch = std::function<void(base::ByteBuffer& archive, update::ArchiveSink& sink)>;
    using ReadRelease = std::function<install::Release(std::span<const char> archive)>;
    void prepare(const std::string& what, const std::string& preparation, const Fetch& fetch,
                 const ReadRelease& read);
    void log_prepared(const install::Installation::Prepared& prepared);
    void return_changed_removals();
    void delete_leftover_archive();
    void install_prepared(const std::string& newest_version_text);
    void end_cancelled(const std::string& during);

    Frontend& frontend_;
    System system_;
    Settings settings_;
    RunLog log_;
    LoggedFileSystem files_; // the installation's file operations, failures written to the log
    update::ExchangeLimits limits_;
    net::HttpClient IdHTTP1;
    net::Authority server_; // parsed from the setting before the first request
    std::chrono::steady_clock::time_point last_pump_{};
    std::unique_ptr<install::Installation> installation_; // locked for the whole run, where it can be
    // Whether this process may write the installation's own folder; where not, the run goes on
    // without the lock, and the state it keeps lives in the user's folder (user_kept_).
    bool writable_ = true;
    std::unique_ptr<install::KeptFiles> user_kept_;   // the user's folder for this installation
    std::unique_ptr<install::KeptFiles> user_shared_; // the user's list for every installation
    bool user_folder_refused_ = false;                // that folder may not be used
    bool identifier_unkept_ = false;                  // no rollout identifier could be kept
    // The new release's Kolbrin while it is watched after its start.
    struct StartWatch {
        std::unique_ptr<StartedProgram> program;
        std::chrono::steady_clock::time_point started, until;
        std::string version;      // installed
        std::string previous;     // the one it replaced
        bool with_rights = false; // installed by an instance with administrator rights, which undoes it
    };
    std::optional<StartWatch> start_watch_;
    bool start_undone_ = false;
    std::string previous_version_; // the installed release's, by its record or argument 1
    // The installed version the run goes by: argument 1, or in an instance with administrator rights
    // the one the installation names.
    std::string installed_version_;
    // After a cancelled close: the processes still watched, until `watch_until`.
    std::unique_ptr<Closing> cancelled_close_;
    std::chrono::steady_clock::time_point watch_until_{};
    // After an instance with administrator rights changed nothing while Kolbrin still runs (the
    // user cancelled its close): Kolbrin is started again if it ends before then.
    std::optional<std::chrono::steady_clock::time_point> restart_until_;
    // The exchange with the instance with administrator rights; and what this process ends with.
    bool needs_rights_ = false; // the preparation found a right missing
    std::uint32_t exit_status_ = 0;
    std::string label1_ = status::searching;
    // Set by the first activation; cleared only by FormCreate, so the run happens once per window.
    bool activated_ = false;
};

// A rollout's share in hundredths of a percent as German writes it: "10 %", "55,5 %", "0,01 %".
std::string share_text(std::uint32_t share);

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
