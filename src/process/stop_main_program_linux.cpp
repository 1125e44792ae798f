// Linux only: the processes under /proc, terminated through pidfds.
//
// A process's image name is the file name of its executable (/proc/PID/exe) or its command
// name (/proc/PID/comm), which the kernel sets from the name of the file that was executed:
// a script named kolbrin.exe runs as its interpreter's executable but carries that name, and
// the executable of another user's process cannot be read at all while its command name can.
// The pidfd is taken before the names are read, so the signal can only reach the process that
// was looked at, never a later one that got the same process id.
#include "process/stop_main_program.hpp"

#include "base/utf8.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kolbrin::process {
namespace {

// The file name of /proc/PID/exe; empty when it cannot be read. A running program whose file
// was replaced shows as "PATH (deleted)"; the mark is dropped where no such file remains.
std::string executable_name(const std::string& proc) {
    std::vector<char> target(4096);
    ssize_t n = ::readlink((proc + "/exe").c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) == target.size()) return {};
    std::string path(target.data(), static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    struct stat st;
    if (path.size() > deleted.size() && path.ends_with(deleted) && ::lstat(path.c_str(), &st) != 0)
        path.resize(path.size() - deleted.size());
    return path.substr(path.rfind('/') + 1);
}

std::string command_name(const std::string& proc) {
    std::ifstream in(proc + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The state letter of /proc/PID/stat, after the command name in parentheses.
bool is_zombie(const std::string& proc) {
    std::ifstream in(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool pidfd_signal(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// Calls `act` with a pidfd of every process whose image name matches; zombies (ended, not yet
// reaped by their parent) hold no files and are passed over.
template <class Act> void for_each_match(std::string_view image_name, Act act) {
    const std::u16string wanted = base::utf8_to_utf16(image_name);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        int pidfd = pidfd_open(static_cast<pid_t>(pid));
        if (pidfd < 0) continue; // gone already
        const std::string dir = std::string("/proc/") + entry->d_name;
        const std::string exe = executable_name(dir);
        const bool matches = (!exe.empty() && image_name_matches(base::utf8_to_utf16(exe), wanted)) ||
                             image_name_matches(base::utf8_to_utf16(command_name(dir)), wanted);
        if (matches && !is_zombie(dir)) act(pidfd);
        ::close(pidfd);
    }
    ::closedir(proc);
}

} // namespace

bool stop_main_program(std::string_view image_name) {
    bool result = false;
    for_each_match(image_name, [&](int pidfd) { result = pidfd_signal(pidfd, SIGKILL); });
    return result;
}

// SIGTERM, the request a desktop session sends a program when the user logs out; the pidfd is
// kept, so that the watch follows exactly the process asked.
CloseRequest::CloseRequest(std::string_view image_name) {
    for_each_match(image_name, [&](int pidfd) {
        const int kept = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
        if (kept < 0) return;
        if (!pidfd_signal(kept, SIGTERM)) {
            ::close(kept);
            return;
        }
        pid_t id = 0;
        // The process id, for the log: the pidfd's own record of it.
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(kept));
        for (std::string line; std::getline(info, line);)
            if (line.rfind("Pid:", 0) == 0) id = static_cast<pid_t>(std::strtol(line.c_str() + 4, nullptr, 10));
        ids_.push_back(static_cast<std::uint32_t>(id));
        handles_.push_back(kept);
    });
}

CloseRequest::~CloseRequest() {
    for (const std::intptr_t h : handles_)
        ::close(static_cast<int>(h));
}

// A pidfd becomes readable when its process has ended.
bool CloseRequest::has_ended(std::uint32_t id) const {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (ids_[i] != id) continue;
        pollfd watch{static_cast<int>(handles_[i]), POLLIN, 0};
        return ::poll(&watch, 1, 0) == 1;
    }
    return false;
}

bool is_running(std::string_view image_name) {
    bool running = false;
    for_each_match(image_name, [&](int) { running = true; });
    return running;
}

bool wait_until_stopped(std::string_view image_name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!is_running(image_name)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(stop_wait_step);
    }
}

} // namespace kolbrin::process
