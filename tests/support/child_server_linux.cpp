// Linux only.
#include "support/child_server_linux.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/failure.hpp"
#include "net/socket.hpp"

namespace kolbrin::test_support {

using namespace std::chrono_literals;

std::uint16_t free_port() {
    // The probe lives only until the return, so the number is a snapshot and not a reservation.
    net::Listener probe;
    return probe.port();
}

ChildServer::ChildServer(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                         const std::filesystem::path& errors) {
    // execvp takes pointers to mutable, null-terminated strings, so they point into a copy, built
    // before the fork.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    const std::string errors_path = errors.empty() ? std::string("/dev/null") : errors.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A failure here or in execvp shows only as exit status 126 or 127: started() is still
        // true, as the fork succeeded.
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
        const int null = ::open("/dev/null", O_WRONLY);
        // Opened after the chdir, so a relative `errors` path is resolved against `folder`.
        const int log = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(null, 1);
        ::dup2(log >= 0 ? log : null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

ChildServer::~ChildServer() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ChildServer::listening(std::uint16_t port) {
    // Where each connect is refused at once, 100 pauses of 50 ms make the five seconds.
    for (int i = 0; i < 100; ++i) {
        try {
            net::Connection::connect("127.0.0.1", port, 1s);
            return true;
        } catch (const base::Failure&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    return false;
}

} // namespace kolbrin::test_support
