// Portable code only: the front end for a terminal, where there is no display to show a window.
#pragma once

#include <cstdio>
#include <string>

#include "app/frontend.hpp"
#include "app/terminal_input.hpp"
#include "app/updatemain.hpp"

namespace kolbrin::app {

// A dialog's text for a terminal: each line break (line feed, carriage return, or the two together)
// on a new line, every other control character shown as "\xHH": the texts may quote what a server
// sent.
std::string as_lines(const std::string& text);

// The status line is printed on a line of its own whenever a pump would have painted a new
// text; dialogs ask on standard input. Output is flushed at once. Where the output is a terminal
// (`live_progress`), progress is one line rewritten in place, as curl and wget do, and cleared
// before the next text; elsewhere nothing of it is printed.
class TerminalFrontend : public Frontend {
public:
    // `hidden`: nothing is printed until show() (a run in the background).
    TerminalFrontend(std::FILE* in, std::FILE* out, std::string title, bool live_progress = false,
                     bool hidden = false);

    void set_status(const std::string& text) override;
    void pump() override;
    void sleep(std::chrono::milliseconds duration) override;
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void set_progress(std::uint64_t done, std::uint64_t total) override;
    void end_progress() override;
    bool close_requested() const override { return false; } // a terminal has no window to close
    // The notes, each line indented by two spaces, and the size come before "Bestätigen"; then
    // "[OK] / Abbrechen / Überspringen: " (without the last where it may not be skipped; for a
    // prepared release "[Jetzt installieren] / Später / Überspringen: "), answered as typed_answer
    // reads the line. The check box is not asked (update --background sets it).
    UpdateReply ask_update(const UpdateQuestion& question) override;
    void show() override { hidden_ = false; }
    Answer confirm(const std::string& text) override;
    // Asks with "[Weiter warten] / Jetzt beenden / Abbrechen: ": an empty line or "w" waits, "j" or
    // "Jetzt beenden" ends the program, "a" or "Abbrechen" cancels (in any case), the end of input
    // cancels, anything else asks again. The input is polled, so that the question can close itself.
    StillRunning ask_still_running(const std::string& text, const std::function<bool()>& settled) override;
    void message_box(const std::string& text) override;
    void show_error(const std::string& message) override;
    void close() override;

    // Creation, showing and the one activation; after an error the program says "Weiter mit der
    // Eingabetaste", waits for a line (or the end of input) and ends with status 1, otherwise with 0.
    // What the run leaves for after its window follows either way.
    int run_application(TForm1& form);

private:
    void show_latest();
    void clear_progress();
    void print(const std::string& text);

    TerminalInput in_;
    std::FILE* out_;
    std::string title_;
    std::string status_;
    std::string printed_;
    bool printed_any_ = false;
    bool live_progress_;
    bool hidden_;
    std::string progress_;       // the line to show at the next pump, empty for none
    std::string progress_shown_; // what stands on the terminal now
    unsigned spinner_ = 0;
};

} // namespace kolbrin::app
