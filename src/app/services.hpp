// The services the update run is written against: the main program's processes, the trust in
// archives, the files, the way requests go and the wall clock. The program's come from the platform
// (system.hpp); the tests play theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/wall_clock.hpp"
#include "base/failure.hpp"
#include "install/file_system.hpp"
#include "net/http_client.hpp"
#include "process/stop_main_program.hpp"
#include "signature/ecdsa.hpp"
#include "zip/archive_check.hpp"

namespace kolbrin::app {

// The user declined the system's prompt for administrator rights.
class ElevationDeclined : public base::Failure {
public:
    using Failure::Failure;
};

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

    // Waits while a main program of the installation in `updater_directory` runs (a process whose
    // image is the file kolbrin.exe there, by its full path; Kolbrin of other installations does
    // not count), at most `timeout`, on the processes themselves: true once none runs, false
    // where the time ran out first.
    virtual bool wait_while_installation_runs(const std::string& updater_directory,
                                              std::chrono::milliseconds timeout) = 0;
    // The updater started again, detached, with `arguments`, its window as none; false where it
    // could not be started.
    virtual bool start_updater(const std::vector<std::string>& arguments) = 0;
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
    // The same for a delta from `from_version_text` to `version_text` in `format`
    // (delta/manifest.hpp).
    virtual zip::ArchiveLayout verify_delta_archive(std::string_view version_text,
                                                    std::string_view from_version_text,
                                                    std::span<const char> archive, unsigned format) = 0;
    // What a release statement must be; nullopt where this build asks for none (one that checks no
    // signatures).
    virtual std::optional<StatementTrust> statement_trust() = 0;
};

// What the system knows of the connection's cost.
class NetworkCost {
public:
    virtual ~NetworkCost() = default;
    // Whether the connection is metered (its traffic costs, or is limited): Windows any cost but
    // unrestricted; Linux NetworkManager's Metered "yes" or "guessed yes". Unknown is not.
    virtual bool metered() = 0;
};
// The platform's (network_cost_win32.cpp, network_cost_linux.cpp).
NetworkCost& system_network_cost();

// How the work of a run in the background yields to the user's. Each returns a line for the log
// where it could not do what it says, empty otherwise.
class Priority {
public:
    virtual ~Priority() = default;
    // Windows: the process's background mode (lower CPU, I/O and memory priority) begun, and ended
    // again before the window asks and anything is closed or committed. Nothing elsewhere.
    virtual std::string lower_process() = 0;
    virtual std::string restore_process() = 0;
    // Linux: the calling thread's nice value 10 and the idle I/O class, for a thread of its own
    // that ends with the work (an unprivileged process cannot raise them again, and the commit
    // must not run at the idle class); the threads it starts inherit them. Nothing elsewhere.
    virtual std::string lower_this_thread() = 0;
};
// The platform's (priority_linux.cpp, priority_win32.cpp).
Priority& system_priority();

// What the run does to the system around it, one service each (as leveldb's Env has them): the
// processes, the trust in archives, the files of the installation, the way requests go, the
// wall clock, the connection's cost and the priority of work in the background.
struct System {
    Processes& processes;
    Trust& trust;
    install::FileSystem& files;
    net::RouteFinder routes; // direct where empty
    WallClock& clock = system_wall_clock();
    NetworkCost& cost = system_network_cost();
    Priority& priority = system_priority();
};

inline constexpr const char* main_program_image_name = "kolbrin.exe";
// What the user sees of a failure whose cause is only for the log.
inline constexpr const char* unknown_failure = "unbekannter Fehler";
inline constexpr const char* relaunch_argument = "dontupdate";
inline constexpr const char* leftover_archive_name = install::names::leftover_archive;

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
// The question when the main program has not closed: its text has a line break (line feed,
// carriage return) after the first sentence.
inline constexpr const char* still_running_question =
    "Kolbrin! ist noch nicht beendet.\n\rJetzt beenden? Nicht gespeicherte Änderungen gehen verloren.";

// The text `--help` and `-h` answer.
inline constexpr const char* usage_text =
    "Aufruf: update VERSION (die installierte Version von Kolbrin!)\n"
    "       update --quiet VERSION (ohne Fenster; Status 0 erledigt, 1 gescheitert, 3 Kolbrin! läuft)\n"
    "       update --channel [KANAL] (den Kanal für Updates wählen oder anzeigen)\n"
    "       update --background on|off (Updates im Hintergrund laden oder nicht)\n"
    "       update --status (was über die Updates entscheidet)";
// Whether argument 1 asks for the usage rather than naming a version.
bool usage_requested(const std::string& argument1);

} // namespace kolbrin::app
