// The Win32 window: every status text fits its label, and the message box that stands in for the
// task dialog where there is none answers as the task dialog does (Esc and the close box wait on).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "app/frontend_win32.hpp"
#include "app/status_texts.hpp"

namespace kolbrin::app {
namespace {

TEST(FrontendWin32, EveryStatusTextFitsTheLabel) {
    const Win32Frontend frontend("update");
    for (const std::string& text : status::all()) {
        const int width = frontend.status_width(text);
        EXPECT_GT(width, 0) << text;
        EXPECT_LE(width, status::label_room) << text;
    }
}

// The question whether to end a Kolbrin that does not close, asked by the message box: Ja ends it,
// Nein cancels the update, Abbrechen waits on, and so do Esc (which answers Abbrechen there) and
// the close box; Abbrechen is the default.
TEST(FrontendWin32, TheMessageBoxInPlaceOfTheQuestionWaitsOnWithEscAndTheCloseBox) {
    struct Case {
        const char* name;
        UINT message;
        WPARAM command;
        Frontend::StillRunning answer;
    };
    const Case cases[] = {
        {"Ja", WM_COMMAND, IDYES, Frontend::StillRunning::stop_now},
        {"Nein", WM_COMMAND, IDNO, Frontend::StillRunning::cancel},
        {"Esc", WM_COMMAND, IDCANCEL, Frontend::StillRunning::keep_waiting},
        {"the close box", WM_CLOSE, 0, Frontend::StillRunning::keep_waiting},
    };
    for (const Case& c : cases) {
        Win32Frontend frontend("update", false);
        std::atomic<bool> named{false};
        std::atomic<int> default_button{0};
        std::thread user([&] {
            for (int i = 0; i < 200; ++i) {
                if (HWND box = ::FindWindowW(L"#32770", L"Bestätigen")) {
                    wchar_t text[512] = {};
                    for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr;
                         child = ::GetWindow(child, GW_HWNDNEXT)) {
                        ::GetWindowTextW(child, text, 512);
                        if (std::wstring(text).find(L"Abbrechen: Weiter warten") != std::wstring::npos)
                            named = true;
                    }
                    // The default: the button drawn as the default push button.
                    for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr;
                         child = ::GetWindow(child, GW_HWNDNEXT))
                        if ((::GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
                            default_button = ::GetDlgCtrlID(child);
                    ::PostMessageW(box, c.message, c.command, 0);
                    return;
                }
                ::Sleep(50);
            }
        });
        const auto answer =
            frontend.ask_still_running("Kolbrin! ist noch nicht beendet.", [] { return false; });
        user.join();
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_TRUE(named) << c.name;
        EXPECT_EQ(default_button.load(), IDCANCEL) << c.name;
    }
}

} // namespace
} // namespace kolbrin::app
