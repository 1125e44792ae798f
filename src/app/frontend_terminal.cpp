// Portable code only.
#include "app/frontend_terminal.hpp"

#include <thread>

#include "base/text.hpp"

namespace kolbrin::app {

TerminalFrontend::TerminalFrontend(std::FILE* in, std::FILE* out, std::string title)
    : in_(in), out_(out), title_(std::move(title)) {}

void TerminalFrontend::print(const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void TerminalFrontend::set_status(const std::string& text) {
    status_ = text;
}

void TerminalFrontend::show_latest() {
    if (printed_any_ && status_ == printed_) return;
    print(status_ + "\n");
    printed_ = status_;
    printed_any_ = true;
}

void TerminalFrontend::pump() {
    show_latest();
}

void TerminalFrontend::sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

bool TerminalFrontend::read_line(std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(in_)) != EOF && c != '\n')
        line += static_cast<char>(c);
    return c != EOF || !line.empty();
}

// Each line break of the text (line feed, carriage return, or the two together) on a new line.
static std::string as_lines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            out += '\n';
            if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r') && text[i + 1] != c) ++i;
        } else {
            out += c;
        }
    }
    return out;
}

Frontend::Answer TerminalFrontend::confirm(const std::string& text) {
    show_latest();
    print("Bestätigen\n" + as_lines(text) + "\n[OK] / Abbrechen: ");
    std::string line;
    if (!read_line(line)) {
        print("\n");
        return Answer::cancel;
    }
    line = std::string(base::trim(line));
    return line.empty() || base::equals_ignoring_case(line, "ok") ? Answer::ok : Answer::cancel;
}

void TerminalFrontend::message_box(const std::string& text) {
    show_latest();
    print(as_lines(text) + "\n");
    std::string line;
    read_line(line);
}

void TerminalFrontend::show_error(const std::string& message) {
    show_latest();
    print(title_ + "\n" + as_lines(message) + "\n");
}

void TerminalFrontend::close() {}

int TerminalFrontend::run_application(TForm1& form) {
    form.FormCreate();
    if (activate(form, *this)) return 0;
    std::string line;
    read_line(line);
    return 1;
}

} // namespace kolbrin::app
