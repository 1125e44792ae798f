// Portable interface to what the updater shows and how it waits: one front end per platform
// (frontend_win32.cpp, frontend_gtk.cpp, frontend_terminal.cpp) and a recording one in the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/update_question.hpp"

namespace kolbrin::app {

class Frontend {
public:
    virtual ~Frontend() = default;

    // Replaces the status line's text; it becomes visible at the next pump.
    virtual void set_status(const std::string& text) = 0;
    // Handles every pending window event (painting the status among them) and returns at once.
    virtual void pump() = 0;
    // Sleeps; the window is neither repainted nor responsive meanwhile.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
    // The steady clock that every wait of the run is held against (a test's clock moves with its
    // sleeps).
    virtual std::chrono::steady_clock::time_point now() const = 0;

    // The progress bar under the status line: `done` of `total`; a total of 0 shows it moving
    // without a measure. It appears with the first call and becomes visible at the next pump.
    virtual void set_progress(std::uint64_t done, std::uint64_t total) = 0;
    // Removes the progress bar.
    virtual void end_progress() = 0;
    // Whether the user has asked to close the window (close box, Alt+F4, Esc) during the run.
    // Requests arrive with the events a pump handles.
    virtual bool close_requested() const = 0;

    // The question whether to update: title "Bestätigen", the question's text, the notes (shown on
    // request where the window has little room), the size of the download, the check box where
    // the question has one, and the buttons "OK" (the default), "Abbrechen" and, where the
    // question is skippable, "Überspringen" (for a prepared release "Jetzt installieren",
    // "Später", "Überspringen"); Esc and the close box answer Abbrechen (Später). Modal over the
    // window, which it shows first.
    virtual UpdateReply ask_update(const UpdateQuestion& question) = 0;
    // A front end started without its window (a run in the background: nothing shown, nothing
    // printed) shows it from now on; otherwise nothing changes.
    virtual void show() = 0;

    enum class Answer { ok, cancel };
    // The confirmation dialog: title "Bestätigen", `text`, buttons "OK" (default) and
    // "Abbrechen"; Esc and the close box answer Cancel. Modal over the window.
    virtual Answer confirm(const std::string& text) = 0;
    // The question whether to end a program that does not close: title "Bestätigen", `text`, the
    // buttons "Weiter warten" (the default, and what Esc and the close box answer), "Jetzt beenden"
    // and "Abbrechen". Modal over the window. While it shows, `settled` is called at least ten
    // times a second; once it returns true the question closes itself and answers `settled`.
    enum class StillRunning { keep_waiting, stop_now, cancel, settled };
    virtual StillRunning ask_still_running(const std::string& text, const std::function<bool()>& settled) = 0;
    // The simple message box: `text`, one button "OK", titled with the application title.
    virtual void message_box(const std::string& text) = 0;
    // The default error display: an error box titled with the application title, showing the
    // message (with the full stop rule already applied).
    virtual void show_error(const std::string& message) = 0;
    // Asks the application to end once the running handler has returned; the window goes then,
    // even where the process has more to do (TForm1::after_close).
    virtual void close() = 0;
};

} // namespace kolbrin::app
