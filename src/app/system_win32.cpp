// Win32 only.
#include "app/system.hpp"

#include <windows.h>

#include <shellapi.h>

#include "app/command_line.hpp"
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

std::string argument1(int, char**) {
    const wchar_t* line = ::GetCommandLineW();
    return command_line_argument(base::narrow(line), 1);
}

void start_main_program(const std::string& updater_directory, std::intptr_t owner) {
    // The program just installed, by its full path; a bare name would be looked up in the
    // current directory first, where anyone may have put a program of that name.
    std::wstring file = base::wide(updater_directory + main_program_image_name);
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        file = base::wide(main_program_image_name);
    ::ShellExecuteW(reinterpret_cast<HWND>(owner), L"open", file.c_str(),
                    base::wide(relaunch_argument).c_str(), nullptr, SW_SHOWNORMAL);
}

} // namespace kolbrin::app::sys
