// Win32 only.
#include "support/child_process.hpp"

#include <windows.h>

namespace kolbrin::test_support {

// Starts helper programs with CreateProcessW and reads their exit code through the process handle.
// handle_ owns that handle until the destructor closes it, even after wait() has stored the code;
// -1 means that no child was started or it was moved away. A stored status_ answers later waits at
// once and keeps the destructor from terminating the process.
std::filesystem::path test_binary_dir() {
    wchar_t path[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n)).parent_path();
}

std::filesystem::path sleeper_program() {
    return test_binary_dir() / "kolbrin_test_sleeper.exe";
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::wstring command = L"\"" + program.wstring() + L"\"";
    for (const auto& a : args)
        command += L" \"" + std::filesystem::path(a).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write to the command line, so it gets the string's own mutable buffer.
    if (::CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         nullptr, &startup, &info)) {
        ::CloseHandle(info.hThread);
        handle_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : handle_(other.handle_), status_(other.status_) {
    other.handle_ = -1;
}

ChildProcess::~ChildProcess() {
    if (handle_ == -1) return;
    HANDLE process = reinterpret_cast<HANDLE>(handle_);
    // Termination completes asynchronously, hence the wait of up to 5 seconds.
    if (!status_) {
        ::TerminateProcess(process, 9);
        ::WaitForSingleObject(process, 5000);
    }
    ::CloseHandle(process);
}

bool ChildProcess::started() const {
    return handle_ != -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_ || handle_ == -1) return status_;
    HANDLE process = reinterpret_cast<HANDLE>(handle_);
    // A zero timeout only tests the state; a timed-out wait leaves status_ empty, so wait() can be
    // called again.
    if (::WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    status_ = static_cast<int>(code);
    return status_;
}

} // namespace kolbrin::test_support
