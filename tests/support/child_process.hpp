// Starting and watching helper processes in tests (child_process_posix.cpp, child_process_win32.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kolbrin::test_support {

// The folder of the running test binary, where the helper programs are built too.
std::filesystem::path test_binary_dir();

// The helper that sleeps for a minute and then exits with status 3, with the platform's suffix.
std::filesystem::path sleeper_program();

class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args = {});
    ~ChildProcess(); // ends a child that still runs
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;

    bool started() const;
    // The exit status once the child has ended within `timeout` (128 + signal for a signal on
    // POSIX); nullopt while it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    std::intptr_t handle_ = -1; // pid on POSIX, process handle on Windows
    std::optional<int> status_;
};

} // namespace kolbrin::test_support
