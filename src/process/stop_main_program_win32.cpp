// Win32 only: the tool-help process snapshot, looked up in kernel32 at run time.
#include "process/stop_main_program.hpp"

#include "base/utf8.hpp"

#include <windows.h>

#include <tlhelp32.h>

namespace kolbrin::process {

namespace {

// Calls `act` with the process id of every process whose image name matches.
template <class Act> bool for_each_match(std::string_view image_name, Act act) {
    using CreateSnapshot = HANDLE(WINAPI*)(DWORD, DWORD);
    using WalkProcesses = BOOL(WINAPI*)(HANDLE, LPPROCESSENTRY32W);
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return false;
    auto create_snapshot = reinterpret_cast<CreateSnapshot>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "CreateToolhelp32Snapshot")));
    auto first = reinterpret_cast<WalkProcesses>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "Process32FirstW")));
    auto next = reinterpret_cast<WalkProcesses>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "Process32NextW")));
    if (create_snapshot == nullptr || first == nullptr || next == nullptr) return false;

    HANDLE snapshot = create_snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;

    const std::u16string wanted = base::utf8_to_utf16(image_name);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = first(snapshot, &entry); more; more = next(snapshot, &entry)) {
        entry.szExeFile[MAX_PATH - 1] = L'\0';
        std::u16string_view name(reinterpret_cast<const char16_t*>(entry.szExeFile));
        if (image_name_matches(name, wanted)) act(entry.th32ProcessID);
    }
    ::CloseHandle(snapshot);
    return true;
}

} // namespace

bool stop_main_program(std::string_view image_name) {
    bool result = false;
    for_each_match(image_name, [&](DWORD id) {
        HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, id);
        result = process != nullptr && ::TerminateProcess(process, 0) != FALSE;
        if (process != nullptr) ::CloseHandle(process);
    });
    return result;
}

namespace {

// The windows of a process a user could close: visible, top-level, without an owner (those that
// Alt+F4 and the close box reach). A hidden one may be a part of the program the user never sees,
// such as its autosave, which the default handling of WM_CLOSE would destroy.
std::vector<HWND> closable_windows(DWORD process) {
    struct Found {
        DWORD process;
        std::vector<HWND> windows;
    } found{process, {}};
    ::EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto& f = *reinterpret_cast<Found*>(param);
            DWORD owner_process = 0;
            ::GetWindowThreadProcessId(window, &owner_process);
            if (owner_process == f.process && ::GetWindow(window, GW_OWNER) == nullptr &&
                ::IsWindowVisible(window))
                f.windows.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.windows;
}

bool ask_windows(DWORD process) {
    bool asked = false;
    for (HWND window : closable_windows(process))
        asked = ::PostMessageW(window, WM_CLOSE, 0, 0) != FALSE || asked;
    return asked;
}

bool process_ended(HANDLE process) {
    return process == nullptr || ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// Each process handle is kept, so that the watch follows exactly the process met (Windows gives
// no process id to another process while a handle to it is open): a process id met again is
// the same process while its handle says it has not ended.
class Win32CloseRequest : public CloseRequest {
public:
    explicit Win32CloseRequest(std::string_view image_name) : image_name_(image_name) {}
    ~Win32CloseRequest() override {
        for (HANDLE h : handles_)
            if (h != nullptr) ::CloseHandle(h);
    }
    Win32CloseRequest(const Win32CloseRequest&) = delete;
    Win32CloseRequest& operator=(const Win32CloseRequest&) = delete;

    std::vector<std::size_t> walk() override {
        std::vector<std::size_t> met;
        for_each_match(image_name_, [&](DWORD id) {
            for (std::size_t i = 0; i < instances_.size(); ++i) {
                if (instances_[i].id != id ||
                    (instances_[i].reach != Reach::other_user && process_ended(handles_[i])))
                    continue;
                // A program that makes its window a moment after it starts is asked once it has one.
                if (instances_[i].reach == Reach::no_window && ask_windows(id))
                    instances_[i].reach = Reach::asked;
                return;
            }
            // The right to terminate is the right the forced stop needs: without it the process is
            // another user's (or one with more rights), left alone.
            HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
            Instance instance{static_cast<std::uint32_t>(id), Reach::asked};
            if (process == nullptr) {
                if (::GetLastError() != ERROR_ACCESS_DENIED) return; // ended meanwhile
                instance.reach = Reach::other_user;
            } else if (!ask_windows(id)) {
                instance.reach = Reach::no_window;
            }
            met.push_back(instances_.size());
            instances_.push_back(instance);
            handles_.push_back(process);
        });
        return met;
    }
    const std::vector<Instance>& instances() const override { return instances_; }
    bool has_ended(std::size_t index) override {
        return index < handles_.size() && instances_[index].reach != Reach::other_user &&
               process_ended(handles_[index]);
    }

private:
    std::string image_name_;
    std::vector<Instance> instances_;
    std::vector<HANDLE> handles_; // one for each instance; none for another user's
};

bool may_stop(DWORD id) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, id);
    if (process == nullptr) return false;
    ::CloseHandle(process);
    return true;
}

} // namespace

std::unique_ptr<CloseRequest> request_to_close(std::string_view image_name) {
    return std::make_unique<Win32CloseRequest>(image_name);
}

// A process cannot leave its job; breaking away takes a second process started out of it, which
// only a job that allows it permits. Where the updater runs in a job that kills its processes once
// the job is closed, the log says so: Kolbrin may hold that job.
std::string leave_main_program_group() {
    BOOL in_job = FALSE;
    if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) || !in_job) return {};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                     nullptr))
        return {};
    if ((limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) == 0) return {};
    return "Das Update läuft in einem Auftrag (Job), der seine Prozesse beendet, sobald er geschlossen wird: "
           "schließt Kolbrin! ihn, endet das Update mit";
}

bool is_running(std::string_view image_name) {
    bool running = false;
    for_each_match(image_name, [&](DWORD id) { running = running || may_stop(id); });
    return running;
}

bool wait_until_stopped(std::string_view image_name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool running = false;
        if (!for_each_match(image_name, [&](DWORD id) { running = running || may_stop(id); })) return true;
        if (!running) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::Sleep(static_cast<DWORD>(stop_wait_step.count()));
    }
}

} // namespace kolbrin::process
