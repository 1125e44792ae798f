// Win32 only: the window, the task dialog and the message boxes.
#pragma once

#include <cstdint>
#include <string>

#include "app/frontend.hpp"
#include "app/updatemain.hpp"

namespace kolbrin::app {

class Win32Frontend : public Frontend {
public:
    // `task_dialogs`: the questions are task dialogs where the system has them; false asks with the
    // message boxes that stand in for them where it has not.
    // `hidden`: the window shows only once the run asks for it (show()).
    explicit Win32Frontend(std::string title, bool task_dialogs = true, bool hidden = false);
    ~Win32Frontend() override;

    void set_status(const std::string& text) override;
    void pump() override;
    void sleep(std::chrono::milliseconds duration) override;
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void set_progress(std::uint64_t done, std::uint64_t total) override;
    void end_progress() override;
    bool close_requested() const override { return close_requested_; }
    // The task dialog of the question: the notes in its expandable area ("Neuigkeiten anzeigen",
    // closed; at most notes_lines lines), the size in its footer, the check box as its
    // verification check box. The message box that stands in for it names the notes and the size
    // in its text, and the skip as its "Nein"; it has no check box.
    UpdateReply ask_update(const UpdateQuestion& question) override;
    void show() override;
    Answer confirm(const std::string& text) override;
    StillRunning ask_still_running(const std::string& text, const std::function<bool()>& settled) override;
    void message_box(const std::string& text) override;
    void show_error(const std::string& message) override;
    void close() override;

    // The window handle of Form1, owner of the dialogs and of the main program's start.
    std::intptr_t window() const { return reinterpret_cast<std::intptr_t>(window_); }

    // Creation with the window still hidden, then showing it, which activates it and so runs
    // the update; then the message loop until the application is asked to end. Then the window is
    // hidden, and what the run leaves for after it follows.
    int run_application(TForm1& form);

    // How wide `text` is in the status line's font, in pixels at 96 dpi: it must fit
    // status::label_room.
    int status_width(const std::string& text) const;

    // The window procedure's work for Form1 (`window` is its HWND).
    std::intptr_t handle_message(void* window, unsigned message, std::uintptr_t w, std::intptr_t l);

private:
    void paint();

    std::string title_;
    std::wstring status_;
    void* window_ = nullptr;
    void* font_ = nullptr;
    void* bar_ = nullptr; // the progress bar under the status line, hidden while unused
    bool bar_marquee_ = false;
    bool close_requested_ = false;
    TForm1* form_ = nullptr;
    bool quit_requested_ = false;
    int scale_dpi_ = 96;
    bool task_dialogs_ = true;
    bool hidden_ = false;
};

} // namespace kolbrin::app
