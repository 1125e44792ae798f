// Win32 only.
#include "support/platform.hpp"

#include <cstdlib>
#include <windows.h>

namespace kolbrin::test_support {

bool running_under_wine() {
    // Wine adds this export to its own ntdll and Windows has no such function, so finding it tells
    // the two apart.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// An empty value makes the C runtime remove the variable rather than set it to nothing.
void unset_environment(const char* name) {
    ::_putenv_s(name, "");
}

bool windows_can_be_made() {
    // With no buffer the call returns the size needed, terminator included, so 0 means DISPLAY is
    // not set.
    return !running_under_wine() || ::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0;
}

std::filesystem::path host_path(const std::string& posix_path) {
    // "/src/zip" becomes "Z:\src\zip"; the path must start with "/", or the result would be
    // relative to the drive's current folder.
    std::string p = "Z:" + posix_path;
    for (auto& c : p)
        if (c == '/') c = '\\';
    return std::filesystem::u8path(p);
}

// Nothing is mounted, so made_ keeps its false and the destructor has nothing to undo.
HostNames::HostNames(const std::string&) {}
HostNames::~HostNames() {}

bool mount_scratch_file_system(const std::filesystem::path&) {
    return false;
}

void unmount_scratch_file_system(const std::filesystem::path&) {}

namespace {

bool is_reparse_point(const std::filesystem::path& path) {
    const DWORD a = ::GetFileAttributesW(path.wstring().c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The host's path of a path of this program's, where it runs under Wine; empty elsewhere.
std::wstring host_path_of(const std::filesystem::path& path) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    // Looked up at run time because only Wine's kernel32 exports it; linking to it would keep the
    // program from starting on Windows.
    const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) return {};
    char* unix_path = to_unix(path.wstring().c_str());
    if (unix_path == nullptr) return {};
    // Copied before the buffer, which Wine allocates on the process heap for the caller to free,
    // is released.
    std::wstring out = std::filesystem::u8path(unix_path).wstring();
    ::HeapFree(::GetProcessHeap(), 0, unix_path);
    return out;
}

// Runs a program of the host under Wine (which starts Unix programs, but cannot wait for them),
// then waits until `done` holds, at most five seconds.
bool run_on_host(const wchar_t* program, std::wstring command, bool (*done)(const std::filesystem::path&),
                 const std::filesystem::path& path) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, hence `command` is taken by value and passed
    // as a mutable buffer.
    if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    for (int i = 0; i < 100 && !done(path); ++i)
        ::Sleep(50);
    // Asked once more, so that a result appearing during the last sleep still counts.
    return done(path);
}

} // namespace

bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    // Success reported by the call is not enough: the link must also show as a reparse point,
    // otherwise the host's ln is tried.
    if (::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                              SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        is_reparse_point(link))
        return true;
    const std::wstring host_target = host_path_of(target), host_link = host_path_of(link);
    // Outside Wine both are empty, so a refused link is final there.
    if (host_target.empty() || host_link.empty()) return false;
    return run_on_host(L"Z:\\bin\\ln", L"/bin/ln -s \"" + host_target + L"\" \"" + host_link + L"\"",
                       is_reparse_point, link);
}

// Wine takes a Unix link to a folder for the folder itself, and removes neither: its host does.
void remove_folder_link(const std::filesystem::path& link) {
    // Removes the link itself and leaves the target's contents alone; the host's rm is needed only
    // where this fails.
    if (::RemoveDirectoryW(link.wstring().c_str())) return;
    const std::wstring host_link = host_path_of(link);
    if (host_link.empty()) return;
    run_on_host(
        L"Z:\\bin\\rm", L"/bin/rm \"" + host_link + L"\"",
        [](const std::filesystem::path& p) {
            return ::GetFileAttributesW(p.wstring().c_str()) == INVALID_FILE_ATTRIBUTES;
        },
        link);
}

} // namespace kolbrin::test_support
