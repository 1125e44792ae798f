// The updater's dealings with the operating system (system_win32.cpp, system_linux.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/job.hpp"
#include "app/services.hpp"
#include "app/settings.hpp"
#include "process/stop_main_program.hpp"
#include "signature/ecdsa.hpp"

namespace kolbrin::app::sys {

// The full path of the running executable (UTF-8).
std::string executable_path();

// Command-line argument `index` (1 and on), empty when absent. Windows reads it from the command line
// as the system hands it over (GetCommandLineW); elsewhere it is argv[index].
std::string argument(int argc, char** argv, int index);
inline std::string argument1(int argc, char** argv) {
    return argument(argc, argv, 1);
}

// The folder of the user's own where the updater keeps its state when the installation's cannot be
// written: $XDG_STATE_HOME/kolbrin (an absolute one), else ~/.local/state/kolbrin (Linux);
// %LOCALAPPDATA%\Kolbrin (Windows). Full, without a trailing separator; empty where there is none.
std::string user_state_directory();

// Starts the main program with the single argument "dontupdate", without waiting for it: the
// file kolbrin.exe in the updater directory, or, only where there is none, the bare name as the
// system's search finds it, as a child of the updater in a session of its own (Linux), its
// standard handles on the null device. `owner` is the window that owns the start (Windows).
// Returns what can be watched of it, none where it could not be started (a failure to start is the
// system's own business and is not reported).
std::unique_ptr<StartedProgram> start_main_program(const std::string& updater_directory, std::intptr_t owner);

// The installation's folder as the system resolves it, for the name of its state in the user's
// folder: Linux its real path; Windows the final path of a handle to it, in ASCII upper case (so
// that C:\PROGRA~1 and C:\Program Files are one); the folder as given where it cannot be resolved.
std::string normalised_path(const std::string& directory);

// The version text a program's file names of itself: on Windows the ProductVersion of its version
// resource (StringFileInfo, its first translation); nullopt where it names none (and elsewhere).
std::optional<std::string> program_version(const std::string& path);

// Whether the updater can start itself with administrator rights (Windows), and that start: the
// running executable through the system's prompt ("runas"), with `arguments` and this process's id
// after the first three of them (SWITCH INSTALLED OFFERED PID, then the rest). Throws ElevationDeclined where
// the user declined, base::Failure otherwise.
bool can_elevate();
std::unique_ptr<StartedProgram> start_elevated(const std::vector<std::string>& arguments,
                                               std::intptr_t owner);

// What PlatformProcesses::wait_while_installation_runs and start_updater do (Linux: pidfds on the
// processes whose /proc/PID/exe is the program; Windows: process handles of those whose
// QueryFullProcessImageNameW is).
bool wait_while_program_runs(const std::string& program_path, std::chrono::milliseconds timeout);
bool start_updater(const std::vector<std::string>& arguments);

} // namespace kolbrin::app::sys

namespace kolbrin::app {

// The updater directory of an executable path: up to and including its last separator
// ("\\", ":" or "/").
std::string directory_of(const std::string& executable_path);

// The run's settings from the command line's arguments (argument 1 and on), the updater's
// directory, the server setting (the environment's over the build's) and the build's own server,
// the user's folder for the updater and the installation's folder as the system resolves it. An
// instance started with administrator rights (SWITCH INSTALLED OFFERED PID CHANNEL) asks only the build's
// server and keeps nothing in a user's folder.
Settings settings_from(const std::vector<std::string>& arguments, const std::string& updater_directory,
                       const std::string& server_setting, const std::string& build_host, bool https_only,
                       const std::string& user_folder, const std::string& normalised_directory);
// The policies in force applied over `settings`: their server replaces the environment's and, where
// the machine's policy set it, the build's (which the instance with administrator rights asks).
void apply_policies(Settings& settings, Policies policies);
// The run's settings as the program finds them, the policies among them.
Settings platform_settings(int argc, char** argv);

// The main program's processes as the platform has them.
class PlatformProcesses : public Processes {
public:
    // `owner_window`: the window that owns the main program's start (Windows).
    explicit PlatformProcesses(std::intptr_t owner_window) : owner_window_(owner_window) {}
    std::unique_ptr<process::CloseRequest> request_to_close(std::string_view image_name) override;
    std::string leave_main_program_group() override;
    bool stop_main_program(std::string_view image_name) override;
    void wait_for_main_program_exit(std::string_view image_name) override;
    bool main_program_running(std::string_view image_name) override;
    std::unique_ptr<StartedProgram> start_main_program(const std::string& updater_directory) override;
    std::optional<std::string> main_program_version(const std::string& updater_directory) override;
    bool can_elevate() override;
    std::unique_ptr<StartedProgram> start_elevated(const std::vector<std::string>& arguments) override;
    bool wait_while_installation_runs(const std::string& updater_directory,
                                      std::chrono::milliseconds timeout) override;
    bool start_updater(const std::vector<std::string>& arguments) override;

private:
    std::intptr_t owner_window_;
};

// The job that holds the updater, as the platform has it (Windows; elsewhere none).
class PlatformJob : public Job {
public:
    bool is_restart() override;
    bool holds_updater() override;
    bool restart_outside() override;
    std::optional<bool> kills_on_close() override;
};

// Archives checked against the keys the build trusts.
class BuildTrust : public Trust {
public:
    BuildTrust();
    zip::ArchiveLayout verify_update_archive(std::string_view version_text,
                                             std::span<const char> archive) override;
    bool takes_deltas() override;
    zip::ArchiveLayout verify_delta_archive(std::string_view version_text, std::string_view from_version_text,
                                            std::span<const char> archive, unsigned format) override;
    std::optional<StatementTrust> statement_trust() override;

private:
    std::optional<std::vector<signature::PublicKey>> keys_; // nullopt: the setting does not parse
    bool check_signature_;
};

// The run's system as the program has it: the platform's processes, the build's trust, the
// platform's files, and the route the user's settings give.
class PlatformSystem {
public:
    explicit PlatformSystem(std::intptr_t owner_window) : processes_(owner_window) {}
    System system();

private:
    PlatformProcesses processes_;
    BuildTrust trust_;
};

} // namespace kolbrin::app
