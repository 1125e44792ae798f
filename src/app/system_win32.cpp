// Win32 only.
#include "app/system.hpp"

#include <windows.h>

#include <shellapi.h>
#include <winver.h>

#include <cwchar>
#include <vector>

#include "app/command_line.hpp"
#include "base/failure.hpp"
#include "base/wide_text_win32.hpp"

namespace kolbrin::app::sys {

std::string executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) return base::narrow({path.data(), n});
        path.resize(path.size() * 2);
    }
}

std::string argument(int, char**, int index) {
    const wchar_t* line = ::GetCommandLineW();
    return command_line_argument(base::narrow(line), index);
}

std::string user_state_directory() {
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        if (n < value.size()) return base::narrow({value.data(), n}) + "\\Kolbrin";
        value.resize(n);
    }
}

namespace {

// The process the shell started, its handle kept until it has ended.
class ShellStartedProgram : public StartedProgram {
public:
    explicit ShellStartedProgram(HANDLE process) : process_(process) {}
    ~ShellStartedProgram() override { ::CloseHandle(process_); }
    ShellStartedProgram(const ShellStartedProgram&) = delete;
    ShellStartedProgram& operator=(const ShellStartedProgram&) = delete;
    std::optional<ExitStatus> ended() override {
        if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_, &code)) return std::nullopt;
        // An NTSTATUS of the error severity is the system's, not the program's: a crash.
        return ExitStatus{code >= 0xC0000000u, static_cast<std::uint32_t>(code)};
    }

private:
    HANDLE process_;
};

} // namespace

std::unique_ptr<StartedProgram> start_main_program(const std::string& updater_directory,
                                                   std::intptr_t owner) {
    // The program just installed, by its full path; a bare name would be looked up in the
    // current directory first, where anyone may have put a program of that name.
    std::wstring file = base::wide(updater_directory + main_program_image_name);
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        file = base::wide(main_program_image_name);
    const std::wstring parameters = base::wide(relaunch_argument);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = reinterpret_cast<HWND>(owner);
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    // A library the loader cannot find, or a crash, then ends the process at once with its status
    // instead of leaving the loader's message box or the error reporting's open, which would keep
    // a release that does not start alive past the watch (Kolbrin inherits the mode).
    const UINT mode = ::GetErrorMode();
    ::SetErrorMode(mode | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const bool started = ::ShellExecuteExW(&info) != FALSE;
    ::SetErrorMode(mode);
    if (!started || info.hProcess == nullptr) return nullptr;
    return std::make_unique<ShellStartedProgram>(info.hProcess);
}

std::string normalised_path(const std::string& directory) {
    HANDLE h = ::CreateFileW(base::wide(directory).c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::wstring path;
    if (h != INVALID_HANDLE_VALUE) {
        path.resize(MAX_PATH);
        DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED);
        if (n >= path.size()) {
            path.resize(n);
            n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                            FILE_NAME_NORMALIZED);
        }
        path.resize(n < path.size() ? n : 0);
        ::CloseHandle(h);
    }
    std::string text = path.empty() ? directory : base::narrow(path);
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::optional<std::string> program_version(const std::string& path) {
    const std::wstring file = base::wide(path);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> data(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
    struct Translation {
        WORD language, code_page;
    };
    void* found = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &found, &length) ||
        length < sizeof(Translation))
        return std::nullopt;
    const Translation first = *static_cast<const Translation*>(found);
    wchar_t key[64];
    std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", first.language, first.code_page);
    if (!::VerQueryValueW(data.data(), key, &found, &length) || length == 0) return std::nullopt;
    const wchar_t* value = static_cast<const wchar_t*>(found);
    std::size_t chars = 0; // `length` counts the closing zero, where there is one
    while (chars < length && value[chars] != L'\0')
        ++chars;
    if (chars == 0) return std::nullopt;
    return base::narrow({value, chars});
}

bool can_elevate() {
    return true;
}

std::unique_ptr<StartedProgram> start_elevated(const std::vector<std::string>& arguments,
                                               std::intptr_t owner) {
    // Each argument in double quotes: the command line has no escape for a quote, so one that holds
    // a quote (no version number does) cannot be passed.
    std::string parameters;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i].find('"') != std::string::npos)
            throw base::Failure("Ungültiges Argument für den Updater");
        if (i == 3) parameters += std::to_string(::GetCurrentProcessId()) + " ";
        parameters += "\"" + arguments[i] + "\" ";
    }
    if (arguments.size() <= 3) parameters += std::to_string(::GetCurrentProcessId());
    const std::wstring file = base::wide(executable_path()), wide_parameters = base::wide(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.hwnd = reinterpret_cast<HWND>(owner);
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = wide_parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_CANCELLED) throw ElevationDeclined("Die Administratorrechte wurden nicht erteilt");
        throw base::Failure("Der Updater kann nicht mit Administratorrechten gestartet werden (Fehler " +
                            std::to_string(error) + ")");
    }
    if (info.hProcess == nullptr)
        throw base::Failure("Der Updater mit Administratorrechten ist nicht zu beobachten");
    return std::make_unique<ShellStartedProgram>(info.hProcess);
}

bool start_updater(const std::vector<std::string>& arguments) {
    // Each argument in double quotes: the command line has no escape for a quote.
    const std::wstring file = base::wide(executable_path());
    std::wstring line = L"\"" + file + L"\"";
    for (const std::string& a : arguments) {
        if (a.find('"') != std::string::npos) return false;
        line += L" \"" + base::wide(a) + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // Out of any job that holds this one, where the job lets it: the next run outlives it.
    bool ok = ::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB,
                               nullptr, nullptr, &startup, &started) != FALSE;
    if (!ok)
        ok = ::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &started) != FALSE;
    if (!ok) return false;
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return true;
}

} // namespace kolbrin::app::sys

namespace kolbrin::app {

namespace {

// Set for the updater started again outside its job, and cleared there at once.
constexpr const wchar_t* restart_mark = L"KOLBRIN_UPDATE_OUTSIDE_JOB";

} // namespace

bool PlatformJob::is_restart() {
    wchar_t value[2];
    const bool marked = ::GetEnvironmentVariableW(restart_mark, value, 2) != 0;
    if (marked) ::SetEnvironmentVariableW(restart_mark, nullptr);
    return marked;
}

bool PlatformJob::holds_updater() {
    BOOL in_job = FALSE;
    return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job;
}

bool PlatformJob::restart_outside() {
    const std::wstring file = base::wide(sys::executable_path());
    std::wstring line = ::GetCommandLineW(); // the arguments exactly as this process got them
    STARTUPINFOW startup{};
    ::GetStartupInfoW(&startup); // the window shown as this one would have been
    startup.cb = sizeof startup;
    startup.lpReserved = nullptr;
    startup.cbReserved2 = 0;
    startup.lpReserved2 = nullptr;
    PROCESS_INFORMATION started{};
    ::SetEnvironmentVariableW(restart_mark, L"1");
    const bool ok =
        ::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB,
                         nullptr, nullptr, &startup, &started) != FALSE;
    ::SetEnvironmentVariableW(restart_mark, nullptr);
    if (!ok) return false;
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return true;
}

std::optional<bool> PlatformJob::kills_on_close() {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                     nullptr))
        return std::nullopt;
    return (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
}

} // namespace kolbrin::app
