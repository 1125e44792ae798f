// The updater's window and its run: `TForm1` with the status line `Label1` and the HTTP client
// `IdHTTP1`, the timing primitives, the update check and the update installation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/frontend.hpp"
#include "app/run_log.hpp"
#include "install/installation.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "update/update_server.hpp"
#include "zip/archive_check.hpp"

namespace kolbrin::app {

// What the run is given when it starts.
struct Settings {
    std::string argument1;         // the installed version text, empty when absent
    std::string updater_directory; // with its trailing separator
    std::string update_host;       // the server setting as given: host, host:port or [IPv6]:port
};

// What the run does to the system around it. The program's comes from the platform (system.hpp),
// the tests record theirs.
class System {
public:
    virtual ~System() = default;
    // Asks every process of that image name that may be signalled to close, as the user would
    // close it; the ids of those asked.
    virtual std::vector<std::uint32_t> ask_main_program_to_close(std::string_view image_name) = 0;
    // Whether a process asked to close has ended.
    virtual bool has_ended(std::uint32_t process) = 0;
    // Terminates every process of that image name, without waiting; the result is not looked at.
    virtual bool stop_main_program(std::string_view image_name) = 0;
    // Waits, bounded, until no process of that image name runs any more.
    virtual void wait_for_main_program_exit(std::string_view image_name) = 0;
    // Whether a process of that image name runs.
    virtual bool main_program_running(std::string_view image_name) = 0;
    // Checks a downloaded archive's signature, then examines it once: the layout the installation
    // works from. Throws base::Failure on a fault.
    virtual zip::ArchiveLayout examine_update_archive(std::string_view version_text,
                                                      std::span<const char> archive) = 0;
    // Whether this build asks for deltas: only one that checks signatures does.
    virtual bool takes_deltas() = 0;
    // The same for a delta from `from_version_text` to `version_text`.
    virtual zip::ArchiveLayout examine_delta_archive(std::string_view version_text, std::string_view from_version_text,
                                                     std::span<const char> archive) = 0;
    // The file operations of the installation in the updater's directory.
    virtual install::FileSystem& file_system() = 0;
    // The way requests to `server` go, as the user's settings have it: direct, or a proxy.
    virtual net::Route route_to(const net::Authority& server, const net::Tick& tick) = 0;
    virtual void start_main_program(const std::string& updater_directory) = 0;
    virtual void delete_file(const std::string& path) = 0;
};

inline constexpr const char* main_program_image_name = "kolbrin.exe";
inline constexpr const char* relaunch_argument = "dontupdate";
inline constexpr const char* leftover_archive_name = "update.zip";

// How long the main program is given to close on the request, and how often the window is
// handled meanwhile.
inline constexpr std::chrono::milliseconds close_wait{10'000};
inline constexpr std::chrono::milliseconds close_wait_slice{10};

// Thrown by the run's hooks when the user closed the window during the download or its
// preparation: the update ends as a Cancel does. Not a std::exception, so that no handler takes
// it for a failure.
struct Cancelled {};

class TForm1 {
public:
    TForm1(Frontend& frontend, System& system, Settings settings, update::ExchangeLimits limits = {});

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

    const std::string& Label1() const { return label1_; }

private:
    class Transfers;
    void keep_alive();
    void countdown(const std::string& text, int from);
    struct Asked;
    std::vector<Asked> ask_main_program_to_close();
    void log_close_outcome(const std::vector<Asked>& asked, const char* others);
    void stop_main_program();
    bool take_installation();
    void recover_leftovers();
    void update_check();
    void update_installation(const std::string& newest_version_text);
    bool download_and_prepare(const std::string& newest_version_text);
    enum class DeltaOutcome { prepared, cancelled, full_archive };
    DeltaOutcome prepare_from_delta(const std::string& newest_version_text, std::optional<delta::Manifest>& dropped);
    void log_prepared(const install::Installation::Prepared& prepared);
    void install_prepared();
    void end_cancelled(const std::string& during);

    Frontend& frontend_;
    System& system_;
    Settings settings_;
    RunLog log_;
    LoggedFileSystem files_; // the installation's file operations, failures written to the log
    update::ExchangeLimits limits_;
    net::HttpClient IdHTTP1;
    net::Authority server_; // parsed from the setting before the first request
    std::chrono::steady_clock::time_point last_pump_{};
    std::unique_ptr<install::Installation> installation_; // locked for the whole run
    std::string label1_ = "Suche nach neuer Version";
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
