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

// The top-level windows of a process that have no owner: the ones a user closes with their
// close box. Visible ones first.
std::vector<HWND> main_windows(DWORD process) {
    struct Found {
        DWORD process;
        std::vector<HWND> visible, hidden;
    } found{process, {}, {}};
    ::EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto& f = *reinterpret_cast<Found*>(param);
            DWORD owner_process = 0;
            ::GetWindowThreadProcessId(window, &owner_process);
            if (owner_process == f.process && ::GetWindow(window, GW_OWNER) == nullptr)
                (::IsWindowVisible(window) ? f.visible : f.hidden).push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    found.visible.insert(found.visible.end(), found.hidden.begin(), found.hidden.end());
    return found.visible;
}

} // namespace

CloseRequest::CloseRequest(std::string_view image_name) {
    for_each_match(image_name, [&](DWORD id) {
        // The handle is kept, so that the watch follows exactly the process asked.
        HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
        if (process == nullptr) return;
        bool asked = false;
        for (HWND window : main_windows(id))
            asked = ::PostMessageW(window, WM_CLOSE, 0, 0) != FALSE || asked;
        if (!asked) {
            ::CloseHandle(process);
            return;
        }
        ids_.push_back(id);
        handles_.push_back(reinterpret_cast<std::intptr_t>(process));
    });
}

CloseRequest::~CloseRequest() {
    for (const std::intptr_t h : handles_)
        ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

bool CloseRequest::has_ended(std::uint32_t id) const {
    for (std::size_t i = 0; i < ids_.size(); ++i)
        if (ids_[i] == id) return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handles_[i]), 0) == WAIT_OBJECT_0;
    return false;
}

bool is_running(std::string_view image_name) {
    bool running = false;
    for_each_match(image_name, [&](DWORD) { running = true; });
    return running;
}

bool wait_until_stopped(std::string_view image_name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool running = false;
        if (!for_each_match(image_name, [&](DWORD) { running = true; })) return true;
        if (!running) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::Sleep(static_cast<DWORD>(stop_wait_step.count()));
    }
}

} // namespace kolbrin::process
