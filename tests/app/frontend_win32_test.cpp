// The Win32 window: every status text fits its label, and the message box that stands in for the
// task dialog where there is none answers as the task dialog does (Esc and the close box wait on).
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// The children of `window` (at any depth) with their texts.
std::vector<std::pair<HWND, std::wstring>> children_of(HWND window) {
    std::vector<std::pair<HWND, std::wstring>> found;
    ::EnumChildWindows(
        window,
        [](HWND child, LPARAM list) -> BOOL {
            wchar_t text[2048] = {};
            ::GetWindowTextW(child, text, 2048);
            reinterpret_cast<std::vector<std::pair<HWND, std::wstring>>*>(list)->emplace_back(child, text);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND child_named(HWND window, const std::wstring& text) {
    for (const auto& [child, name] : children_of(window))
        if (name == text) return child;
    return nullptr;
}

// A picture of `window` as it is drawn, as a 24-bit BMP file; false where it could not be taken or
// is of one colour only (nothing drawn).
bool save_picture(HWND window, const std::filesystem::path& file) {
    // At the top of the screen, so that all of it is drawn (the opened area is tall).
    ::SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    ::Sleep(500);
    RECT r;
    if (!::GetWindowRect(window, &r)) return false;
    const int width = r.right - r.left, height = r.bottom - r.top;
    HDC source = ::GetWindowDC(window);
    HDC memory = ::CreateCompatibleDC(source);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB};
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    const bool copied = ::BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY) != FALSE;
    ::GdiFlush();
    ::SelectObject(memory, old);
    const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u, size = row * static_cast<DWORD>(height);
    bool written = false;
    if (copied && bits != nullptr) {
        const auto* pixels = static_cast<const unsigned char*>(bits);
        bool drawn = false;
        for (DWORD i = 3; i < size && !drawn; ++i)
            drawn = pixels[i] != pixels[i % 3];
        if (std::FILE* out = drawn ? ::_wfopen(file.wstring().c_str(), L"wb") : nullptr) {
            BITMAPFILEHEADER header{
                0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)) + size, 0, 0,
                sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)};
            written = std::fwrite(&header, sizeof header, 1, out) == 1 &&
                      std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
                      std::fwrite(bits, size, 1, out) == 1;
            written = std::fclose(out) == 0 && written;
        }
    }
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(window, source);
    return written;
}

// The question whether to update as a task dialog: its notes in the expandable area, opened by
// "Neuigkeiten anzeigen" (a picture of it in the artifacts), the size (and the channel beside it,
// where one other than stable is followed) in the footer, "Überspringen"
// only where the version may be skipped, and Esc and the close box answering Abbrechen.
TEST(FrontendWin32, TheQuestionsTaskDialogShowsTheNotesAndTheSkip) {
    enum class Press { ok, skip, escape, close_box };
    struct Case {
        const char* name;
        bool skippable;
        Press press;
        UpdateAnswer answer;
        const char* channel = "";
        const wchar_t* footer = L"Größe des Downloads: 1,2 MB";
    };
    const Case cases[] = {
        {"OK", true, Press::ok, UpdateAnswer::ok},
        {"Überspringen", true, Press::skip, UpdateAnswer::skip},
        {"Esc", true, Press::escape, UpdateAnswer::cancel},
        {"the close box", true, Press::close_box, UpdateAnswer::cancel},
        {"important", false, Press::escape, UpdateAnswer::cancel},
        {"on a channel", true, Press::ok, UpdateAnswer::ok, "Kanal: beta",
         L"Größe des Downloads: 1,2 MB  ·  Kanal: beta"},
    };
    const std::filesystem::path artifacts = KOLBRIN_ARTIFACTS_DIR;
    std::filesystem::create_directories(artifacts);
    std::vector<std::string> lines;
    for (int i = 1; i <= 40; ++i)
        lines.push_back("- Punkt " + std::to_string(i));
    const UpdateQuestion question{"Ihre Version: 1.4\n\rAktuelle Version: 1.6\n\rUpdaten?",
                                  {{"1.6", {"Schneller beim Start."}}, {"1.5", lines}},
                                  "Größe des Downloads: 1,2 MB",
                                  true};
    for (const Case& c : cases) {
        Win32Frontend frontend("update");
        UpdateQuestion asked = question;
        asked.skippable = c.skippable;
        asked.channel = c.channel;
        std::atomic<bool> found{false}, had_skip{false}, footer{false}, expanded{false}, pictured{false};
        std::thread user([&] {
            for (int i = 0; i < 200; ++i) {
                HWND box = ::FindWindowW(nullptr, L"Bestätigen");
                if (box == nullptr || child_named(box, L"OK") == nullptr) {
                    ::Sleep(50);
                    continue;
                }
                found = true;
                had_skip = child_named(box, L"Überspringen") != nullptr;
                footer = child_named(box, c.footer) != nullptr;
                if (HWND expander = child_named(box, L"&Neuigkeiten anzeigen")) {
                    ::SendMessageW(expander, BM_CLICK, 0, 0);
                    ::Sleep(300);
                    for (const auto& [child, text] : children_of(box))
                        if (text.starts_with(L"Neu in Version 1.6:\nSchneller beim Start.\n\nNeu in Version "
                                             L"1.5:\n• Punkt 1\n") &&
                            text.ends_with(L"\n…") && ::IsWindowVisible(child))
                            expanded = true;
                    if (c.press == Press::ok)
                        pictured = save_picture(box, artifacts / "wine-question-notes.bmp");
                }
                switch (c.press) {
                case Press::ok:
                    ::SendMessageW(child_named(box, L"OK"), BM_CLICK, 0, 0);
                    break;
                case Press::skip:
                    if (HWND skip = child_named(box, L"Überspringen")) ::SendMessageW(skip, BM_CLICK, 0, 0);
                    break;
                case Press::escape:
                    ::PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
                    break;
                case Press::close_box:
                    ::PostMessageW(box, WM_CLOSE, 0, 0);
                    break;
                }
                return;
            }
        });
        const UpdateAnswer answer = frontend.ask_update(asked).answer;
        user.join();
        EXPECT_TRUE(found) << c.name;
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(had_skip.load(), c.skippable) << c.name;
        EXPECT_TRUE(footer) << c.name;
        EXPECT_TRUE(expanded) << c.name << ": the notes, cut at 30 lines";
        if (c.press == Press::ok) {
            EXPECT_TRUE(pictured);
        }
    }
}

// The prepared release's question: its own answers, and the check box the user unchecks.
TEST(Win32Frontend, ThePreparedReleasesQuestionHasItsAnswersAndTheCheckBox) {
    Win32Frontend frontend("update", true, true);
    UpdateQuestion ready{"Kolbrin! 1.5 ist bereit.\n\rKolbrin! muss zum Installieren geschlossen werden.",
                         {},
                         "Größe des Downloads: 1,2 MB",
                         true};
    ready.prepared = true;
    ready.check_box = UpdateQuestion::CheckBox{"Updates im Hintergrund", true};
    std::atomic<bool> found{false}, install{false}, checked_at_first{false}, window_shown{false},
        unchecked{false};
    std::thread user([&] {
        for (int i = 0; i < 200; ++i) {
            HWND box = ::FindWindowW(nullptr, L"Bestätigen");
            HWND later = box != nullptr ? child_named(box, L"Später") : nullptr;
            HWND check = box != nullptr ? child_named(box, L"Updates im Hintergrund") : nullptr;
            if (later == nullptr || check == nullptr) {
                ::Sleep(50);
                continue;
            }
            found = true;
            install = child_named(box, L"Jetzt installieren") != nullptr;
            checked_at_first = ::SendMessageW(check, BM_GETCHECK, 0, 0) == BST_CHECKED;
            window_shown = ::IsWindowVisible(reinterpret_cast<HWND>(frontend.window())) != FALSE;
            ::SendMessageW(box, TDM_CLICK_VERIFICATION, FALSE, 0); // as the user's click unchecks it
            ::Sleep(100);
            unchecked = ::SendMessageW(check, BM_GETCHECK, 0, 0) == BST_UNCHECKED;
            ::SendMessageW(later, BM_CLICK, 0, 0);
            return;
        }
    });
    const UpdateReply reply = frontend.ask_update(ready);
    user.join();
    ASSERT_TRUE(found);
    EXPECT_TRUE(install);
    EXPECT_TRUE(checked_at_first);
    EXPECT_TRUE(window_shown) << "a window started hidden shows with the question";
    EXPECT_TRUE(unchecked);
    EXPECT_EQ(reply.answer, UpdateAnswer::cancel);
    EXPECT_FALSE(reply.checked);
}

} // namespace
} // namespace kolbrin::app
