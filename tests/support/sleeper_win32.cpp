// Win32 only: the stand-in has a visible window, to which a request to close is WM_CLOSE, and a
// hidden one, as a program keeps for its autosave or its tray icon, which must never be closed: a
// WM_CLOSE there ends the stand-in with status 5 (the autosave lost). Its question before saving
// is a message box. KOLBRIN_TEST_WINDOW=none leaves out the visible window, so that the stand-in
// cannot be asked at all. kolbrin-test-start.txt beside it makes it a release that does not start
// (start_as_told).
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/wide_text_win32.hpp"

#include "support/sleeper.hpp"

namespace kolbrin::test_support {
namespace {

std::string on_close_mode;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_CLOSE: {
        if (on_close_mode == "ignore") return 0;
        std::string file;
        int seconds = 0;
        if (saving(on_close_mode, file, seconds) &&
            ::MessageBoxW(window, L"\u00c4nderungen speichern?", L"Kolbrin!", MB_YESNO | MB_ICONQUESTION) ==
                IDYES)
            save_document(file, seconds);
        ::DestroyWindow(window);
        return 0;
    }
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    case WM_TIMER: // a minute has passed
        ::PostQuitMessage(3);
        return 0;
    default:
        return ::DefWindowProcW(window, message, w, l);
    }
}

LRESULT CALLBACK autosave_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_CLOSE) {
        ::PostQuitMessage(5);
        return 0;
    }
    if (message == WM_TIMER) { // a minute has passed
        ::PostQuitMessage(3);
        return 0;
    }
    return ::DefWindowProcW(window, message, w, l);
}

HWND make_window(const wchar_t* type_name, WNDPROC procedure, DWORD style, int x, int y) {
    WNDCLASSW type{};
    type.lpfnWndProc = procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = type_name;
    ::RegisterClassW(&type);
    return ::CreateWindowExW(0, type_name, L"Kolbrin! (stand-in)", style, x, y, 200, 100, nullptr, nullptr,
                             type.hInstance, nullptr);
}

// What the file kolbrin-test-start.txt beside the stand-in says it does at its start, where there is
// one (a release that does not start): "crash" crashes it with an access violation; "hold", a
// holder program's path and a file's on the next two lines, starts that holder on the file and
// ends with 1 (a release that leaves a helper holding one of its files). Nothing where there is
// none; the exit status otherwise.
std::optional<int> start_as_told() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    folder.resize(folder.find_last_of(L'\\') + 1);
    std::ifstream in(std::filesystem::path(folder + L"kolbrin-test-start.txt"));
    std::string what, holder, file;
    if (!std::getline(in, what)) return std::nullopt;
    const auto trimmed = [](std::string line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        return line;
    };
    what = trimmed(what);
    if (what == "crash") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 4;
    }
    if (what != "hold" || !std::getline(in, holder) || !std::getline(in, file)) return 2;
    std::wstring line = L"\"" + base::wide(trimmed(holder)) + L"\" \"" + base::wide(trimmed(file)) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &started))
        return 2;
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    ::Sleep(500); // until the holder has its file open
    return 1;
}

} // namespace

std::string start_note() {
    return "error mode " + std::to_string(::GetErrorMode());
}

int run_until_closed(const std::string& on_close) {
    if (const auto status = start_as_told()) return *status;
    on_close_mode = on_close;
    const char* window_mode = std::getenv("KOLBRIN_TEST_WINDOW");
    const bool visible = window_mode == nullptr || std::string(window_mode) != "none";
    HWND autosave = make_window(L"KolbrinTestAutosave", autosave_procedure, WS_OVERLAPPEDWINDOW, 0, 0);
    // In the lower right corner of the test's screen, away from the updater's window.
    HWND window = visible
                      ? make_window(L"KolbrinTestStandIn", window_procedure, WS_OVERLAPPEDWINDOW, 590, 490)
                      : autosave;
    if (window == nullptr) { // no display (Wine without one): a stand-in nobody can ask
        ::Sleep(60000);
        return 3;
    }
    if (visible) ::ShowWindow(window, SW_SHOWNOACTIVATE);
    ::SetTimer(window, 1, 60000, nullptr);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

} // namespace kolbrin::test_support
