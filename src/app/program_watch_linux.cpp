// Linux only: the wait on this installation's Kolbrin (pidfds of the processes whose
// /proc/PID/exe is its program; where the kernel has no pidfds, a look every second).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/system.hpp"

namespace kolbrin::app::sys {
namespace {

// The processes whose program is `program` (a resolved path), each as a pidfd, or -1 where the
// kernel gives none.
std::vector<int> processes_of(const std::string& program) {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(("/proc/" + name + "/exe").c_str(), target, sizeof target - 1);
        if (length <= 0 || std::string(target, static_cast<std::size_t>(length)) != program) continue;
        found.push_back(static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(name.c_str()), 0)));
    }
    ::closedir(proc);
    return found;
}

} // namespace

bool wait_while_program_runs(const std::string& program_path, std::chrono::milliseconds timeout) {
    char resolved[PATH_MAX];
    const std::string program =
        ::realpath(program_path.c_str(), resolved) != nullptr ? resolved : program_path;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<int> fds = processes_of(program);
        if (fds.empty()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            for (const int fd : fds)
                if (fd >= 0) ::close(fd);
            return false;
        }
        // One that ended makes its pidfd readable; then the processes are looked at again (another
        // Kolbrin may have started meanwhile).
        std::vector<pollfd> polled;
        for (const int fd : fds)
            if (fd >= 0) polled.push_back({fd, POLLIN, 0});
        const bool every_one = polled.size() == fds.size();
        const long long wait_ms =
            every_one ? std::min<long long>(left.count(), INT_MAX) : std::min<long long>(left.count(), 1000);
        if (polled.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        else
            ::poll(polled.data(), polled.size(), static_cast<int>(wait_ms));
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    }
}

} // namespace kolbrin::app::sys
