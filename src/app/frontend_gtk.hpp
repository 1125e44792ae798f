// Linux only: the GTK 3 window and dialogs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/frontend.hpp"
#include "app/updatemain.hpp"

typedef struct _GtkWidget GtkWidget;

namespace kolbrin::app {

class GtkFrontend : public Frontend {
public:
    // Opens the display; false when there is none to open.
    static bool open_display(int* argc, char*** argv);

    // `hidden`: the window shows only once the run asks for it (show()).
    explicit GtkFrontend(std::string title, bool hidden = false);
    ~GtkFrontend() override;

    void set_status(const std::string& text) override;
    void pump() override;
    void sleep(std::chrono::milliseconds duration) override;
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void set_progress(std::uint64_t done, std::uint64_t total) override;
    void end_progress() override;
    bool close_requested() const override { return close_requested_; }
    // The question's dialog; under its text, where there are notes, the expander "Neuigkeiten
    // anzeigen" (closed) with the notes in a read-only scrolled text of bounded height, and the
    // size under it.
    // The check box, where the question has one, is a check button under the rest.
    UpdateReply ask_update(const UpdateQuestion& question) override;
    Answer confirm(const std::string& text) override;
    StillRunning ask_still_running(const std::string& text, const std::function<bool()>& settled) override;
    void message_box(const std::string& text) override;
    void show_error(const std::string& message) override;
    void close() override;

    // Creation, then the window is shown; its first activation runs the update, and the main
    // loop runs until the application is asked to end. Then the window goes, and what the run
    // leaves for after it follows.
    int run_application(TForm1& form);

    // How wide `text` is in the status line's font, in pixels: it must fit status::label_room.
    int status_width(const std::string& text) const;
    // Shows the window (also as it is, without a run, to look at a status text).
    void show() override;

private:
    // A modal dialog with `buttons` (label and response, the first the default); the response, or
    // GTK_RESPONSE_DELETE_EVENT for Esc and the close box. While it shows, `settled` (where given)
    // is polled ten times a second; once it returns true the dialog ends with `settled_response`.
    // `below`, where given, is shown under the text (the dialog takes it).
    int dialog(const std::string& title, const std::string& text, const char* icon,
               const std::vector<std::pair<const char*, int>>& buttons,
               const std::function<bool()>& settled = {}, int settled_response = 0,
               GtkWidget* below = nullptr);
    static int on_activate(void* self);
    static int on_delete(GtkWidget*, void*, void* self);

    std::string title_;
    GtkWidget* window_ = nullptr;
    GtkWidget* label_ = nullptr;
    GtkWidget* bar_ = nullptr; // the progress bar under the status line, hidden while unused
    TForm1* form_ = nullptr;
    bool running_ = false;
    bool close_requested_ = false;
    bool hidden_ = false;
};

} // namespace kolbrin::app
