// Linux only: image names of scripts, and processes the updater may not signal.
#include "process/stop_main_program.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace kolbrin::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StopMainProgramLinux, AScriptNamedLikeTheMainProgramIsStopped) {
    test_support::TempDir dir;
    fs::path script = dir.path() / "kolbrin.exe";
    std::ofstream(script) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
    fs::permissions(script, fs::perms::owner_all);
    test_support::ChildProcess child(script);
    ASSERT_TRUE(child.started());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(stop_main_program("kolbrin.exe"));
    EXPECT_EQ(child.wait(10s), 128 + SIGKILL);
}

// Runs `body` in a child process under `uid` and returns its exit status.
template <typename Body> int as_user(uid_t uid, Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(StopMainProgramLinux, AnotherUsersProcessIsLeftAlone) {
    if (::geteuid() != 0) SKIP_OR_FAIL_IN_CI("needs root to start processes of two other users");
    test_support::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    fs::path program = dir.path() / "kolbrin.exe";
    fs::copy_file(test_support::sleeper_program(), program);
    fs::permissions(program, fs::perms::all);

    constexpr uid_t nobody = 65534, updater = 54321;
    pid_t helper = ::fork();
    if (helper == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
        ::execl(program.c_str(), "kolbrin.exe", nullptr);
        ::_exit(101);
    }
    std::this_thread::sleep_for(300ms);

    // The updater, as a third user, sees the process by its name but may not signal it: a request
    // meets it as another user's, and it does not count as running.
    EXPECT_EQ(as_user(updater, [] { return stop_main_program("kolbrin.exe") ? 1 : 0; }), 0);
    EXPECT_EQ(as_user(updater,
                      [] {
                          const auto request = request_to_close("kolbrin.exe");
                          const bool met = request->walk().size() == 1 &&
                                           request->instances()[0].reach == Reach::other_user;
                          return met && !is_running("kolbrin.exe") ? 0 : 1;
                      }),
              0);
    int status = 0;
    EXPECT_EQ(::waitpid(helper, &status, WNOHANG), 0) << "the other user's process was stopped";

    ::kill(helper, SIGKILL);
    ::waitpid(helper, &status, 0);
}

} // namespace
} // namespace kolbrin::process
