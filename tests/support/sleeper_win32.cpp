// Win32 only: the stand-in has a window, hidden as a tray program's, to which a request to close
// is WM_CLOSE; its question before saving is a message box.
#include <windows.h>

#include "support/sleeper.hpp"

namespace kolbrin::test_support {
namespace {

std::string on_close_mode;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_CLOSE:
        if (on_close_mode == "ignore") return 0;
        if (on_close_mode.rfind("save:", 0) == 0 &&
            ::MessageBoxW(window, L"\u00c4nderungen speichern?", L"Kolbrin!", MB_YESNO | MB_ICONQUESTION) == IDYES)
            save_document(on_close_mode.substr(5));
        ::DestroyWindow(window);
        return 0;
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

} // namespace

int run_until_closed(const std::string& on_close) {
    on_close_mode = on_close;
    WNDCLASSW type{};
    type.lpfnWndProc = window_procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = L"KolbrinTestStandIn";
    ::RegisterClassW(&type);
    HWND window = ::CreateWindowExW(0, type.lpszClassName, L"Kolbrin! (stand-in)", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                    100, nullptr, nullptr, type.hInstance, nullptr);
    if (window == nullptr) { // no display (Wine without one): a stand-in nobody can ask
        ::Sleep(60000);
        return 3;
    }
    ::SetTimer(window, 1, 60000, nullptr);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

} // namespace kolbrin::test_support
