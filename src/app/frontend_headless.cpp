// Portable code only.
#include "app/frontend_headless.hpp"

#include <thread>

namespace kolbrin::app {

// Runs a form once without a window; message boxes and errors share one callback and are dropped
// while none is set.
void HeadlessFrontend::sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

void HeadlessFrontend::message_box(const std::string& text) {
    if (say_) say_(text);
}

void HeadlessFrontend::show_error(const std::string& message) {
    if (say_) say_(message);
}

int HeadlessFrontend::run_application(TForm1& form) {
    form.FormCreate();
    const bool activated = activate(form, *this);
    // Runs even when the activation failed.
    form.after_close();
    return activated ? form.exit_status() : 1;
}

} // namespace kolbrin::app
