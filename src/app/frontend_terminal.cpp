// Portable code only.
#include "app/frontend_terminal.hpp"

#include <algorithm>
#include <thread>

#include "base/text.hpp"

namespace kolbrin::app {

// Stands in for the window on a terminal, with printed lines and typed answers. set_status and
// set_progress only store what is to be seen; pump prints it, and the progress line stays last,
// without a line break. The dialogs and show_error therefore first call show_latest, which brings
// out a status not yet pumped, and clear_progress, which wipes the progress line so that no text
// is appended to it.
TerminalFrontend::TerminalFrontend(std::FILE* in, std::FILE* out, std::string title, bool live_progress,
                                   bool hidden)
    : in_(in), out_(out), title_(std::move(title)), live_progress_(live_progress), hidden_(hidden) {}

namespace {

// "12,3 MB": megabytes with one decimal, a comma as the German texts write it.
std::string megabytes(std::uint64_t bytes) {
    // Half a megabyte is added before the division, so the tenths are rounded, not cut: 1000000
    // bytes give 10 tenths, "1,0 MB", where cutting would give "0,9 MB".
    const std::uint64_t tenths = (bytes * 10 + 524288) / 1048576;
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " MB";
}

} // namespace

void TerminalFrontend::set_progress(std::uint64_t done, std::uint64_t total) {
    if (!live_progress_) return;
    constexpr int width = 30;
    std::string bar(width, ' ');
    std::string figures;
    if (total > 0) {
        // Capped because a larger `done` would stretch the bar beyond its 30 places; 50 of 200
        // fills 7 places and shows 25 %.
        const std::uint64_t part = std::min(done, total);
        const auto filled = static_cast<std::size_t>(part * width / total);
        bar.replace(0, filled, filled, '#');
        figures = std::to_string(part * 100 / total) + " %  " + megabytes(part) + " von " + megabytes(total);
    } else { // no measure: a block wandering to and fro
        // One round trip takes 54 steps: 0 to 26 move the block right, 27 to 53 bring it back from
        // place 27 to 1, so step 30 stands at place 24.
        const unsigned at = spinner_++ % (2 * (width - 3));
        bar.replace(at < width - 3 ? at : 2 * (width - 3) - at, 3, "<=>");
        figures = megabytes(done);
    }
    progress_ = "[" + bar + "] " + figures;
}

void TerminalFrontend::end_progress() {
    // Emptied as well as wiped, otherwise the next pump would draw the line again.
    progress_.clear();
    clear_progress();
}

void TerminalFrontend::clear_progress() {
    if (progress_shown_.empty()) return;
    // Back to the first column, then erase to the end of the line.
    print("\r\033[K");
    progress_shown_.clear();
}

void TerminalFrontend::print(const std::string& text) {
    // Text that comes while hidden is dropped, not kept for show().
    if (hidden_) return;
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void TerminalFrontend::set_status(const std::string& text) {
    status_ = text;
}

void TerminalFrontend::show_latest() {
    // printed_ starts out empty, so the flag tells "nothing printed yet" from a printed empty
    // status.
    if (printed_any_ && status_ == printed_) return;
    clear_progress();
    print(base::escape_controls(status_) + "\n");
    printed_ = status_;
    printed_any_ = true;
}

void TerminalFrontend::pump() {
    show_latest();
    // After a new status progress_shown_ is empty, so the same progress line is drawn again below
    // it.
    if (live_progress_ && !progress_.empty() && progress_ != progress_shown_) {
        print("\r\033[K" + progress_);
        progress_shown_ = progress_;
    }
}

void TerminalFrontend::sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

std::string as_lines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            out += '\n';
            // Two different break characters in a row are one break, two equal ones are two:
            // "a\r\n\r\nb" keeps its blank line.
            if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r') && text[i + 1] != c) ++i;
        } else {
            out += c;
        }
    }
    return base::escape_controls(out);
}

Frontend::Answer TerminalFrontend::confirm(const std::string& text) {
    show_latest();
    clear_progress();
    print("Bestätigen\n" + as_lines(text) + "\n[OK] / Abbrechen: ");
    std::string line;
    // The end of input cancels, while an empty line below takes the default, OK.
    if (!in_.read_line(line)) {
        print("\n");
        return Answer::cancel;
    }
    line = std::string(base::trim(line));
    return line.empty() || base::equals_ignoring_case(line, "ok") ? Answer::ok : Answer::cancel;
}

UpdateReply TerminalFrontend::ask_update(const UpdateQuestion& question) {
    // Comes first, since print would drop the question while hidden.
    show();
    show_latest();
    clear_progress();
    std::string shown;
    for (const std::string& line : notes_display_lines(question.notes))
        shown += (line.empty() ? "" : "  " + base::escape_controls(line)) + "\n";
    if (!question.size.empty()) shown += question.size + "\n";
    if (!question.channel.empty()) shown += question.channel + "\n";
    print(shown + "Bestätigen\n" + as_lines(question.text) + "\n" +
          answers_prompt(question.skippable, question.prepared));
    // The terminal has no check box: update --background sets what it would.
    const bool checked = question.check_box && question.check_box->checked;
    std::string line;
    if (!in_.read_line(line)) {
        print("\n");
        // The null pointer marks the end of input, as distinct from an empty line.
        return {typed_answer(nullptr, question.skippable, question.prepared), checked};
    }
    return {typed_answer(&line, question.skippable, question.prepared), checked};
}

Frontend::StillRunning TerminalFrontend::ask_still_running(const std::string& text,
                                                           const std::function<bool()>& settled) {
    show_latest();
    clear_progress();
    print("Bestätigen\n" + as_lines(text) + "\n");
    for (;;) {
        print("[Weiter warten] / Jetzt beenden / Abbrechen: ");
        // `settled` is asked after each 100 ms without input, so it must hold a callable; a typed
        // line is read before it is asked again.
        while (!in_.wait(std::chrono::milliseconds(100))) {
            if (settled()) {
                print("\n");
                return StillRunning::settled;
            }
        }
        std::string line;
        if (!in_.read_line(line)) {
            print("\n");
            return StillRunning::cancel;
        }
        const std::string_view answer = base::trim(line);
        if (answer.empty() || base::equals_ignoring_case(answer, "w") ||
            base::equals_ignoring_case(answer, "Weiter warten"))
            return StillRunning::keep_waiting;
        if (base::equals_ignoring_case(answer, "j") || base::equals_ignoring_case(answer, "Jetzt beenden"))
            return StillRunning::stop_now;
        if (base::equals_ignoring_case(answer, "a") || base::equals_ignoring_case(answer, "Abbrechen"))
            return StillRunning::cancel;
    }
}

void TerminalFrontend::message_box(const std::string& text) {
    show_latest();
    clear_progress();
    print(as_lines(text) + "\n");
    std::string line;
    // The line's content is ignored; reading it only waits.
    in_.read_line(line);
}

void TerminalFrontend::show_error(const std::string& message) {
    show_latest();
    clear_progress();
    print(title_ + "\n" + as_lines(message) + "\n");
}

void TerminalFrontend::close() {}

int TerminalFrontend::run_application(TForm1& form) {
    form.FormCreate();
    const bool activated = activate(form, *this);
    // show_error does not wait for a key, so the pause after a failure is made here.
    if (!activated) {
        print("Weiter mit der Eingabetaste\n");
        std::string line;
        in_.read_line(line);
    }
    form.after_close();
    return activated ? 0 : 1;
}

} // namespace kolbrin::app
