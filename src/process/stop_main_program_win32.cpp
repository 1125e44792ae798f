// Win32 only: the tool-help process snapshot, looked up in kernel32 at run time.
#include "process/stop_main_program.hpp"

#include "base/utf8.hpp"

#include <windows.h>

#include <tlhelp32.h>

namespace kolbrin::process {

bool stop_main_program(std::string_view image_name) {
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
    bool result = false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = first(snapshot, &entry); more; more = next(snapshot, &entry)) {
        entry.szExeFile[MAX_PATH - 1] = L'\0';
        std::u16string_view name(reinterpret_cast<const char16_t*>(entry.szExeFile));
        if (!image_name_matches(name, wanted)) continue;
        HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
        result = process != nullptr && ::TerminateProcess(process, 0) != FALSE;
        if (process != nullptr) ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return result;
}

} // namespace kolbrin::process
