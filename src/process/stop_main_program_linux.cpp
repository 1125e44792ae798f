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
#include <iterator>
#include <poll.h>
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

// Calls `act` with the process id and a pidfd of every process whose image name matches; zombies
// (ended, not yet reaped by their parent) hold no files and are passed over.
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
        if (matches && !is_zombie(dir)) act(static_cast<pid_t>(pid), pidfd);
        ::close(pidfd);
    }
    ::closedir(proc);
}

// A pidfd becomes readable when its process has ended.
bool process_ended(int pidfd) {
    pollfd watch{pidfd, POLLIN, 0};
    return ::poll(&watch, 1, 0) == 1;
}

// Signal 0 checks the right to signal without sending anything.
bool may_signal(int pidfd) {
    return pidfd_signal(pidfd, 0);
}

// SIGTERM, the request a desktop session sends a program when the user logs out. Each pidfd is
// kept, so that the watch follows exactly the process met; a pid met again is the same process
// while its pidfd says it has not ended.
class LinuxCloseRequest : public CloseRequest {
public:
    explicit LinuxCloseRequest(std::string_view image_name) : image_name_(image_name) {}
    ~LinuxCloseRequest() override {
        for (const int fd : pidfds_)
            ::close(fd);
    }
    LinuxCloseRequest(const LinuxCloseRequest&) = delete;
    LinuxCloseRequest& operator=(const LinuxCloseRequest&) = delete;

    std::vector<std::size_t> walk() override {
        std::vector<std::size_t> met;
        for_each_match(image_name_, [&](pid_t pid, int pidfd) {
            for (std::size_t i = 0; i < instances_.size(); ++i)
                if (instances_[i].id == static_cast<std::uint32_t>(pid) && !process_ended(pidfds_[i])) return;
            Instance instance{static_cast<std::uint32_t>(pid), Reach::asked};
            if (!pidfd_signal(pidfd, SIGTERM)) {
                if (errno == ESRCH) return; // ended meanwhile
                instance.reach = Reach::other_user;
            }
            const int kept = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
            if (kept < 0) return;
            met.push_back(instances_.size());
            instances_.push_back(instance);
            pidfds_.push_back(kept);
        });
        return met;
    }
    const std::vector<Instance>& instances() const override { return instances_; }
    bool has_ended(std::size_t index) override {
        return index < pidfds_.size() && process_ended(pidfds_[index]);
    }

private:
    std::string image_name_;
    std::vector<Instance> instances_;
    std::vector<int> pidfds_; // one for each instance
};

} // namespace

bool stop_main_program(std::string_view image_name) {
    bool result = false;
    for_each_match(image_name, [&](pid_t, int pidfd) { result = pidfd_signal(pidfd, SIGKILL); });
    return result;
}

std::unique_ptr<CloseRequest> request_to_close(std::string_view image_name) {
    return std::make_unique<LinuxCloseRequest>(image_name);
}

// A process group leader cannot start a session (EPERM), and needs none: nothing sends a signal
// to its group but on its own behalf.
std::string leave_main_program_group() {
    ::setsid();
    return {};
}

bool is_running(std::string_view image_name) {
    bool running = false;
    for_each_match(image_name, [&](pid_t, int pidfd) { running = running || may_signal(pidfd); });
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
