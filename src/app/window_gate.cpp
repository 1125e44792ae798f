// Portable code only.
#include "app/window_gate.hpp"

namespace kolbrin::app {

void WindowGate::show() {
    if (!hidden_) return;
    hidden_ = false;
    platform_.set_status(status_);
    platform_.show();
}

void WindowGate::set_status(const std::string& text) {
    status_ = text;
    if (!hidden_) platform_.set_status(text);
}

// The questions show the window: a run in the background asks only once it has shown it, so one
// asked while hidden is answered as Esc would, and logged.
UpdateReply WindowGate::ask_update(const UpdateQuestion& question) {
    if (!hidden_) return platform_.ask_update(question);
    log_("Frage ohne Fenster, als abgelehnt gewertet: " + question.text);
    return {UpdateAnswer::cancel, question.check_box && question.check_box->checked};
}

Frontend::Answer WindowGate::confirm(const std::string& text) {
    if (!hidden_) return platform_.confirm(text);
    log_("Frage ohne Fenster, als abgelehnt gewertet: " + text);
    return Answer::cancel;
}

Frontend::StillRunning WindowGate::ask_still_running(const std::string& text,
                                                     const std::function<bool()>& settled) {
    if (!hidden_) return platform_.ask_still_running(text, settled);
    log_("Frage ohne Fenster, als abgelehnt gewertet: " + text);
    return StillRunning::cancel;
}

void WindowGate::message_box(const std::string& text) {
    if (hidden_)
        log_("Meldung ohne Fenster: " + text);
    else
        platform_.message_box(text);
}

void WindowGate::show_error(const std::string& message) {
    if (hidden_)
        log_("Fehleranzeige ohne Fenster: " + message);
    else
        platform_.show_error(message);
}

} // namespace kolbrin::app
