// Win32 only: Form1 is a tool window with its own taskbar button, client area 270x46 at 96 dpi
// (scaled with the system's dpi), white, with the status line Label1 in Tahoma bold at 50/15
// and, while something is downloaded or prepared, a thin progress bar under it (within the
// client area: the window keeps its size).
// The confirmation is a task dialog; the message box and the error box are MessageBoxW.
#include "app/frontend_win32.hpp"

#include <windows.h>

#include <commctrl.h>

#include <algorithm>

#include "base/wide_text_win32.hpp"

namespace kolbrin::app {
namespace {

constexpr wchar_t window_class[] = L"TForm1";
constexpr int client_width = 270, client_height = 46;
constexpr int label_left = 50, label_top = 15, label_height = 16;
constexpr int bar_left = 50, bar_top = 35, bar_width = 200, bar_height = 6;
// The bar's range: a fraction in steps of one in ten thousand.
constexpr int bar_steps = 10000;

HWND as_hwnd(void* w) {
    return static_cast<HWND>(w);
}

using TaskDialogIndirectFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The task dialog lives in version 6 of the common controls, which the manifest asks for.
TaskDialogIndirectFunction task_dialog_function() {
    HMODULE comctl = ::GetModuleHandleW(L"comctl32.dll");
    return comctl != nullptr ? reinterpret_cast<TaskDialogIndirectFunction>(
                                   reinterpret_cast<void*>(::GetProcAddress(comctl, "TaskDialogIndirect")))
                             : nullptr;
}

// A dialog titled "Bestätigen" over `owner`: `content`, `icon`, and `buttons`, the first of them
// the default; Esc and the close box give IDCANCEL.
template <std::size_t N>
TASKDIALOGCONFIG confirmation(HWND owner, const std::wstring& content, PCWSTR icon,
                              const TASKDIALOG_BUTTON (&buttons)[N]) {
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = owner;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
    config.pszWindowTitle = L"Bestätigen";
    config.pszMainIcon = icon;
    config.pszContent = content.c_str();
    config.cButtons = N;
    config.pButtons = buttons;
    config.nDefaultButton = buttons[0].nButtonID;
    return config;
}

// The buttons of the question whether to end a program that does not close; Esc and the close
// box give IDCANCEL, which means waiting longer.
enum : int { keep_waiting_button = 100, stop_now_button, cancel_button };

// The skip button of the question whether to update; and how many lines of notes it shows.
enum : int { skip_button = 200 };
constexpr std::size_t notes_lines = 30;

// The question's poll while it shows: a timer of the dialog's own, since the task dialog's timer
// notification comes only every 200 ms.
struct QuestionPoll {
    const std::function<bool()>* settled;
    bool ended = false;
};
constexpr UINT_PTR question_timer = 1;

void CALLBACK poll_question(HWND dialog, UINT, UINT_PTR, DWORD) {
    auto* poll = static_cast<QuestionPoll*>(::GetPropW(dialog, L"KolbrinQuestionPoll"));
    if (poll == nullptr || poll->ended || !(*poll->settled)()) return;
    poll->ended = true;
    ::KillTimer(dialog, question_timer);
    ::SendMessageW(dialog, TDM_CLICK_BUTTON, IDCANCEL, 0);
}

HRESULT CALLBACK question_callback(HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR data) {
    if (notification == TDN_CREATED) {
        ::SetPropW(dialog, L"KolbrinQuestionPoll", reinterpret_cast<HANDLE>(data));
        ::SetTimer(dialog, question_timer, 100, poll_question);
    } else if (notification == TDN_DESTROYED) {
        ::KillTimer(dialog, question_timer);
        ::RemovePropW(dialog, L"KolbrinQuestionPoll");
    }
    return S_OK;
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Frontend*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(hwnd, message, w, l);
    return self->handle_message(hwnd, message, w, l);
}

} // namespace

Win32Frontend::Win32Frontend(std::string title, bool task_dialogs, bool hidden)
    : title_(std::move(title)), task_dialogs_(task_dialogs), hidden_(hidden) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    HDC screen = ::GetDC(nullptr);
    scale_dpi_ = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_procedure;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
    wc.lpszClassName = window_class;
    ::RegisterClassExW(&wc);

    const DWORD style = WS_CAPTION | WS_SYSMENU; // a caption with only the close box, fixed size
    const DWORD ex_style = WS_EX_TOOLWINDOW | WS_EX_APPWINDOW;
    RECT r{0, 0, ::MulDiv(client_width, scale_dpi_, 96), ::MulDiv(client_height, scale_dpi_, 96)};
    ::AdjustWindowRectEx(&r, style, FALSE, ex_style);
    window_ =
        ::CreateWindowExW(ex_style, window_class, L"Kolbrin! Update", style, CW_USEDEFAULT, CW_USEDEFAULT,
                          r.right - r.left, r.bottom - r.top, nullptr, nullptr, wc.hInstance, this);
    bar_ = ::CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD, ::MulDiv(bar_left, scale_dpi_, 96),
                             ::MulDiv(bar_top, scale_dpi_, 96), ::MulDiv(bar_width, scale_dpi_, 96),
                             ::MulDiv(bar_height, scale_dpi_, 96), as_hwnd(window_), nullptr, wc.hInstance,
                             nullptr);
    ::SendMessageW(as_hwnd(bar_), PBM_SETRANGE32, 0, bar_steps);
    font_ =
        ::CreateFontW(-::MulDiv(13, scale_dpi_, 96), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Tahoma");
}

int Win32Frontend::status_width(const std::string& text) const {
    const std::wstring wide = base::wide(text);
    HDC dc = ::GetDC(as_hwnd(window_));
    HGDIOBJ old = ::SelectObject(dc, static_cast<HFONT>(font_));
    SIZE size{};
    ::GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(as_hwnd(window_), dc);
    return ::MulDiv(size.cx, 96, scale_dpi_);
}

Win32Frontend::~Win32Frontend() {
    if (window_ != nullptr) ::DestroyWindow(as_hwnd(window_));
    if (font_ != nullptr) ::DeleteObject(static_cast<HFONT>(font_));
}

void Win32Frontend::set_status(const std::string& text) {
    status_ = base::wide(text);
    ::InvalidateRect(as_hwnd(window_), nullptr, TRUE); // painted when messages are next handled
}

void Win32Frontend::pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            quit_requested_ = true; // taken by the message loop once the run has returned
            continue;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    // Whatever is still to be painted (the latest status, what a closed dialog uncovered) is
    // painted now, before the caller goes on and the window stops responding.
    ::RedrawWindow(as_hwnd(window_), nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_FRAME | RDW_ALLCHILDREN);
    // Wine copies what was painted (the progress bar's child window among it) to the screen when
    // the thread waits for messages, or, busy, at most every 50 ms; a wait of no time makes it
    // copy now, before the caller goes on. On Windows it returns at once and changes nothing.
    ::MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0);
}

void Win32Frontend::set_progress(std::uint64_t done, std::uint64_t total) {
    HWND bar = as_hwnd(bar_);
    const bool marquee = total == 0; // no measure: a block that wanders through the bar
    if (marquee != bar_marquee_) {
        const LONG_PTR style = ::GetWindowLongPtrW(bar, GWL_STYLE);
        ::SetWindowLongPtrW(bar, GWL_STYLE, marquee ? style | PBS_MARQUEE : style & ~LONG_PTR{PBS_MARQUEE});
        ::SendMessageW(bar, PBM_SETMARQUEE, marquee ? TRUE : FALSE, 30);
        bar_marquee_ = marquee;
    }
    if (!marquee)
        ::SendMessageW(bar, PBM_SETPOS,
                       static_cast<WPARAM>(static_cast<double>(std::min(done, total)) /
                                           static_cast<double>(total) * bar_steps),
                       0);
    ::ShowWindow(bar, SW_SHOWNA);
}

void Win32Frontend::end_progress() {
    ::ShowWindow(as_hwnd(bar_), SW_HIDE);
}

void Win32Frontend::sleep(std::chrono::milliseconds duration) {
    ::Sleep(static_cast<DWORD>(duration.count()));
}

Frontend::Answer Win32Frontend::confirm(const std::string& text) {
    const std::wstring content = base::wide(text);
    if (auto task_dialog = task_dialogs_ ? task_dialog_function() : nullptr) {
        const TASKDIALOG_BUTTON buttons[] = {{IDOK, L"OK"}, {IDCANCEL, L"Abbrechen"}};
        const TASKDIALOGCONFIG config = confirmation(as_hwnd(window_), content, TD_INFORMATION_ICON, buttons);
        int pressed = 0;
        if (SUCCEEDED(task_dialog(&config, &pressed, nullptr, nullptr)))
            return pressed == IDOK ? Answer::ok : Answer::cancel;
        return Answer::cancel; // a dialog that fails to show answers Cancel
    }
    const int pressed = ::MessageBoxW(as_hwnd(window_), content.c_str(), L"Bestätigen",
                                      MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON1);
    return pressed == IDOK ? Answer::ok : Answer::cancel;
}

void Win32Frontend::show() {
    if (!hidden_) return;
    hidden_ = false;
    ::ShowWindow(as_hwnd(window_), SW_SHOWNORMAL); // its activation reaches a run already under way
    ::UpdateWindow(as_hwnd(window_));
    pump();
}

UpdateReply Win32Frontend::ask_update(const UpdateQuestion& question) {
    show();
    const wchar_t* ok_label = question.prepared ? L"Jetzt installieren" : L"OK";
    const wchar_t* cancel_label = question.prepared ? L"Später" : L"Abbrechen";
    const std::wstring check_label = question.check_box ? base::wide(question.check_box->label) : L"";
    BOOL checked = question.check_box && question.check_box->checked ? TRUE : FALSE;
    const std::wstring content = base::wide(question.text);
    const std::wstring notes = base::wide(notes_display_text(question.notes, notes_lines));
    // The size and the channel side by side in the footer.
    const std::wstring size = base::wide(question.size.empty() || question.channel.empty()
                                             ? question.size + question.channel
                                             : question.size + "  ·  " + question.channel);
    int pressed = IDCANCEL;
    if (auto task_dialog = task_dialogs_ ? task_dialog_function() : nullptr) {
        const TASKDIALOG_BUTTON with_skip[] = {
            {IDOK, ok_label}, {IDCANCEL, cancel_label}, {skip_button, L"Überspringen"}};
        const TASKDIALOG_BUTTON without_skip[] = {{IDOK, ok_label}, {IDCANCEL, cancel_label}};
        TASKDIALOGCONFIG config =
            question.skippable ? confirmation(as_hwnd(window_), content, TD_INFORMATION_ICON, with_skip)
                               : confirmation(as_hwnd(window_), content, TD_INFORMATION_ICON, without_skip);
        if (!notes.empty()) {
            config.pszExpandedInformation = notes.c_str();
            // Alt+N opens and closes it.
            config.pszCollapsedControlText = L"&Neuigkeiten anzeigen";
            config.pszExpandedControlText = L"&Neuigkeiten ausblenden";
        }
        if (!size.empty()) config.pszFooter = size.c_str();
        if (question.check_box) {
            config.pszVerificationText = check_label.c_str();
            if (checked) config.dwFlags |= TDF_VERIFICATION_FLAG_CHECKED;
        }
        if (FAILED(task_dialog(&config, &pressed, nullptr, question.check_box ? &checked : nullptr)))
            pressed = IDCANCEL;
    } else {
        // Without the task dialog: the notes, the size and the channel in the text; the skip is "Nein", named
        // in the text; Esc and the close box answer Abbrechen.
        std::wstring text = content;
        if (!notes.empty()) text += L"\n\n" + notes;
        if (!size.empty()) text += L"\n\n" + size;
        if (question.skippable)
            text +=
                question.prepared
                    ? L"\n\nJa: Jetzt installieren    Nein: Diese Version überspringen    Abbrechen: Später"
                    : L"\n\nJa: Updaten    Nein: Diese Version überspringen    Abbrechen: Später";
        switch (::MessageBoxW(as_hwnd(window_), text.c_str(), L"Bestätigen",
                              (question.skippable ? MB_YESNOCANCEL : MB_OKCANCEL) | MB_ICONQUESTION |
                                  MB_DEFBUTTON1)) {
        case IDOK:
        case IDYES:
            pressed = IDOK;
            break;
        case IDNO:
            pressed = skip_button;
            break;
        default:
            pressed = IDCANCEL;
            break;
        }
    }
    const bool box = checked != FALSE;
    switch (pressed) {
    case IDOK:
        return {UpdateAnswer::ok, box};
    case skip_button:
        return {UpdateAnswer::skip, box};
    default: // Abbrechen, Esc and the close box
        return {UpdateAnswer::cancel, box};
    }
}

Frontend::StillRunning Win32Frontend::ask_still_running(const std::string& text,
                                                        const std::function<bool()>& settled) {
    const std::wstring content = base::wide(text);
    QuestionPoll poll{&settled};
    int pressed = IDCANCEL;
    if (auto task_dialog = task_dialogs_ ? task_dialog_function() : nullptr) {
        const TASKDIALOG_BUTTON buttons[] = {{keep_waiting_button, L"Weiter warten"},
                                             {stop_now_button, L"Jetzt beenden"},
                                             {cancel_button, L"Abbrechen"}};
        TASKDIALOGCONFIG config = confirmation(as_hwnd(window_), content, TD_WARNING_ICON, buttons);
        config.pfCallback = question_callback;
        config.lpCallbackData = reinterpret_cast<LONG_PTR>(&poll);
        if (FAILED(task_dialog(&config, &pressed, nullptr, nullptr))) pressed = IDCANCEL;
    } else {
        // Without the task dialog: Ja, Nein and Abbrechen, named in the text, and no poll. Esc and
        // the close box answer Abbrechen there, so that is the button that waits on, as Esc does in
        // the task dialog, and the default.
        const std::wstring with_buttons =
            content + L"\n\nJa: Jetzt beenden    Nein: Update abbrechen    Abbrechen: Weiter warten";
        switch (::MessageBoxW(as_hwnd(window_), with_buttons.c_str(), L"Bestätigen",
                              MB_YESNOCANCEL | MB_ICONWARNING | MB_DEFBUTTON3)) {
        case IDYES:
            pressed = stop_now_button;
            break;
        case IDNO:
            pressed = cancel_button;
            break;
        default:
            pressed = keep_waiting_button;
            break;
        }
    }
    if (poll.ended) return StillRunning::settled;
    switch (pressed) {
    case stop_now_button:
        return StillRunning::stop_now;
    case cancel_button:
        return StillRunning::cancel;
    default: // the default button, Esc and the close box
        return StillRunning::keep_waiting;
    }
}

void Win32Frontend::message_box(const std::string& text) {
    ::MessageBoxW(as_hwnd(window_), base::wide(text).c_str(), base::wide(title_).c_str(), MB_OK);
}

void Win32Frontend::show_error(const std::string& message) {
    ::MessageBoxW(as_hwnd(window_), base::wide(message).c_str(), base::wide(title_).c_str(),
                  MB_OK | MB_ICONERROR);
}

void Win32Frontend::close() {
    ::PostQuitMessage(0);
}

void Win32Frontend::paint() {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(as_hwnd(window_), &ps);
    RECT client;
    ::GetClientRect(as_hwnd(window_), &client);
    // Label1 sizes itself to one line of its text, growing to the right; the window's edge cuts it.
    RECT label{::MulDiv(label_left, scale_dpi_, 96), ::MulDiv(label_top, scale_dpi_, 96), client.right,
               ::MulDiv(label_top + label_height, scale_dpi_, 96)};
    HGDIOBJ old = ::SelectObject(dc, static_cast<HFONT>(font_));
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
    ::DrawTextW(dc, status_.c_str(), static_cast<int>(status_.size()), &label,
                DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    ::SelectObject(dc, old);
    ::EndPaint(as_hwnd(window_), &ps);
}

std::intptr_t Win32Frontend::handle_message(void* window, unsigned message, std::uintptr_t w,
                                            std::intptr_t l) {
    HWND hwnd = as_hwnd(window);
    window_ = hwnd;
    switch (message) {
    case WM_PAINT:
        paint();
        return 0;
    case WM_ACTIVATE:
        // Every activation reaches FormActivate; only the first one runs the update. A failure
        // that escapes it goes to the default error display and never through this callback.
        if (LOWORD(w) != WA_INACTIVE && form_ != nullptr) activate(*form_, *this);
        break;
    case WM_CLOSE:
        // The close box (and Alt+F4) asks the application to end. The run sees the request at its
        // next pump: a download or its preparation stops as a Cancel does; anything else goes on
        // to its end first.
        close_requested_ = true;
        ::PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(hwnd, message, w, l);
}

int Win32Frontend::run_application(TForm1& form) {
    form.FormCreate();
    form_ = &form;
    if (hidden_) {
        activate(form, *this); // the run shows the window where it must
    } else {
        ::ShowWindow(as_hwnd(window_), SW_SHOWNORMAL); // activates the window, and so runs the update
        ::UpdateWindow(as_hwnd(window_));
    }
    if (!quit_requested_) {
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    // Hidden, not destroyed: it still owns whatever the run starts after it.
    ::ShowWindow(as_hwnd(window_), SW_HIDE);
    form.after_close();
    return form.exit_status();
}

} // namespace kolbrin::app
