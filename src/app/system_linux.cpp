// Linux only.
#include "app/system.hpp"

#include "base/failure.hpp"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kolbrin::app::sys {

std::string executable_path() {
    std::vector<char> path(4096);
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string argument(int argc, char** argv, int index) {
    return index < argc ? argv[index] : "";
}

std::string normalised_path(const std::string& directory) {
    char resolved[PATH_MAX];
    return ::realpath(directory.c_str(), resolved) != nullptr ? std::string(resolved) : directory;
}

// An ELF file carries no version of its own.
std::optional<std::string> program_version(const std::string&) {
    return std::nullopt;
}

// There is no prompt to raise rights for: the user is told to update as the installation's owner.
bool can_elevate() {
    return false;
}

std::unique_ptr<StartedProgram> start_elevated(const std::vector<std::string>&, std::intptr_t) {
    throw base::Failure("Der Updater kann sich hier keine höheren Rechte geben");
}

std::string user_state_directory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/kolbrin";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/kolbrin";
    return {};
}

namespace {

// The child, reaped once it has ended (waitid leaves a child that still runs alone).
class SpawnedProgram : public StartedProgram {
public:
    explicit SpawnedProgram(pid_t pid) : pid_(pid) {}
    std::optional<ExitStatus> ended() override {
        if (status_) return status_;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0)
            return std::nullopt;
        status_ = info.si_code == CLD_EXITED ? ExitStatus{false, static_cast<std::uint32_t>(info.si_status)}
                                             : ExitStatus{true, static_cast<std::uint32_t>(info.si_status)};
        return status_;
    }

private:
    pid_t pid_;
    std::optional<ExitStatus> status_;
};

} // namespace

namespace {

// `program` started with `argv`, in a session of its own (nothing that ends the updater's group
// reaches it), holding no descriptor of the updater's, its standard ones on the null device (a pipe
// the updater writes to would otherwise stay open as long as it runs); `search`: the name found as
// the shell finds it. Its process id, or -1.
pid_t spawn_detached(const char* program, char** argv, bool search) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = search ? ::posix_spawnp(&pid, program, &actions, &attributes, argv, environ)
                          : ::posix_spawn(&pid, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace

// The updater's own child, so that it learns how it ends.
std::unique_ptr<StartedProgram> start_main_program(const std::string& updater_directory, std::intptr_t) {
    const std::string installed = updater_directory + main_program_image_name;
    struct stat st;
    const bool present = ::stat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    char* argv[] = {const_cast<char*>(main_program_image_name), const_cast<char*>(relaunch_argument),
                    nullptr};
    const pid_t pid = spawn_detached(present ? installed.c_str() : main_program_image_name, argv, !present);
    if (pid < 0) return nullptr;
    return std::make_unique<SpawnedProgram>(pid);
}

bool start_updater(const std::vector<std::string>& arguments) {
    const std::string program = executable_path();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Not waited for: the child is reaped by whoever inherits it once this process has ended.
    return spawn_detached(program.c_str(), argv.data(), false) >= 0;
}

} // namespace kolbrin::app::sys

namespace kolbrin::app {

// No job holds a process here (the updater leaves Kolbrin's session when it stops Kolbrin).
bool PlatformJob::is_restart() {
    return false;
}
bool PlatformJob::holds_updater() {
    return false;
}
bool PlatformJob::restart_outside() {
    return false;
}
std::optional<bool> PlatformJob::kills_on_close() {
    return std::nullopt;
}

} // namespace kolbrin::app
