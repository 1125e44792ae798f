// POSIX only.
#include "support/child_process.hpp"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts helper programs with posix_spawn and collects their exit status by polling waitpid.
// handle_ holds the pid, or -1 when no child was started or it was moved away. Once the child is
// reaped, status_ is set and the pid is left alone, since the system may reuse it.
extern char** environ;

namespace kolbrin::test_support {

std::filesystem::path test_binary_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::filesystem::path sleeper_program() {
    return test_binary_dir() / "kolbrin_test_sleeper";
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    // The list must end with a null pointer; its entries point into `all`, which has to outlive
    // the spawn.
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) handle_ = pid;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : handle_(other.handle_), status_(other.status_) {
    // Otherwise the source's destructor would kill the moved child.
    other.handle_ = -1;
}

ChildProcess::~ChildProcess() {
    if (handle_ > 0 && !status_) {
        ::kill(static_cast<pid_t>(handle_), SIGKILL);
        ::waitpid(static_cast<pid_t>(handle_), nullptr, 0);
    }
}

bool ChildProcess::started() const {
    return handle_ > 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_ || handle_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG) == static_cast<pid_t>(handle_)) {
            // SIGKILL gives 128 + 9 = 137; a plain exit(3) gives 3.
            status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            return status_;
        }
        // Checked after waitpid, so a zero timeout still polls once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace kolbrin::test_support
