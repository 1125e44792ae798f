// Win32 only: the wait on this installation's Kolbrin (handles of the processes whose
// QueryFullProcessImageNameW is its program, the thread's messages answered meanwhile).
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/system.hpp"
#include "base/wide_text_win32.hpp"

namespace kolbrin::app::sys {
namespace {

std::wstring full_path(const std::wstring& path) {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH * 4, buffer, nullptr);
    return n > 0 && n < MAX_PATH * 4 ? std::wstring(buffer, n) : path;
}

// Handles (SYNCHRONIZE) of the processes whose image is `program`, at most the wait's 64.
std::vector<HANDLE> processes_of(const std::wstring& program) {
    std::vector<HANDLE> found;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && found.size() < MAXIMUM_WAIT_OBJECTS;
         more = ::Process32NextW(snapshot, &entry)) {
        HANDLE process =
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        wchar_t image[MAX_PATH * 4];
        DWORD size = MAX_PATH * 4;
        if (::QueryFullProcessImageNameW(process, 0, image, &size) &&
            ::CompareStringOrdinal(image, static_cast<int>(size), program.c_str(),
                                   static_cast<int>(program.size()), TRUE) == CSTR_EQUAL)
            found.push_back(process);
        else
            ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return found;
}

} // namespace

bool wait_while_program_runs(const std::string& program_path, std::chrono::milliseconds timeout) {
    const std::wstring program = full_path(base::wide(program_path));
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
    for (;;) {
        std::vector<HANDLE> handles = processes_of(program);
        if (handles.empty()) return true;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) {
            for (HANDLE h : handles)
                ::CloseHandle(h);
            return false;
        }
        // One that ended signals its handle; then the processes are looked at again (another
        // Kolbrin may have started meanwhile). The thread's windows are answered meanwhile: a
        // window that does not answer for a day holds up every program that sends to all windows.
        const DWORD count =
            static_cast<DWORD>(std::min<std::size_t>(handles.size(), MAXIMUM_WAIT_OBJECTS - 1));
        const DWORD woken = ::MsgWaitForMultipleObjects(
            count, handles.data(), FALSE, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 0x7FFFFFFF)),
            QS_ALLINPUT);
        if (woken == WAIT_OBJECT_0 + count) {
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                if (msg.message != WM_QUIT) ::DispatchMessageW(&msg);
        }
        for (HANDLE h : handles)
            ::CloseHandle(h);
    }
}

} // namespace kolbrin::app::sys
