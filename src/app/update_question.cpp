// Portable code only.
#include "app/update_question.hpp"

#include "base/text.hpp"

namespace kolbrin::app {

// Shapes the release notes for display and handles the typed form of the update question. The text
// form of the notes is built from the line form, so both are cut alike. The prompt and the reading
// of the reply share no state: both need the same `skippable` and `prepared`, or an answer on
// offer would be read as a cancel.
std::vector<std::string> notes_display_lines(const std::vector<UpdateQuestion::Notes>& notes,
                                             std::size_t max_lines) {
    std::vector<std::string> lines;
    for (const UpdateQuestion::Notes& version : notes) {
        if (!lines.empty()) lines.emplace_back();
        lines.push_back("Neu in Version " + version.version + ":");
        for (const std::string& line : version.lines)
            lines.push_back(line.starts_with("- ") ? "• " + line.substr(2) : line);
    }
    // With 5 lines and a limit of 3, 2 are kept and "…" becomes the third. The test for 0 keeps
    // `max_lines - 1` from wrapping.
    if (lines.size() > max_lines && max_lines > 0) {
        lines.resize(max_lines - 1);
        lines.emplace_back("…");
    }
    return lines;
}

std::string notes_display_text(const std::vector<UpdateQuestion::Notes>& notes, std::size_t max_lines) {
    std::string text;
    for (const std::string& line : notes_display_lines(notes, max_lines)) {
        // The first line is a heading or "…", never empty, so the blank lines between versions
        // keep their line feeds.
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

namespace {

// `text` with ASCII letters and "Ü" in lower case (the only capitals the answers hold).
std::string lower_answer(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "Ü" is two bytes in UTF-8, so both are matched and the second is skipped.
        if (c == '\xC3' && i + 1 < text.size() && text[i + 1] == '\x9C') { // "Ü"
            out += "\xC3\xBC";
            ++i;
        } else {
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return out;
}

} // namespace

UpdateAnswer typed_answer(const std::string* line, bool skippable, bool prepared) {
    if (line == nullptr) return UpdateAnswer::cancel;
    const std::string answer = lower_answer(base::trim(*line));
    // The accepted words depend on `prepared`: "ok" typed for a prepared release falls through to
    // cancel.
    if (answer.empty() || (prepared ? answer == "j" || answer == "jetzt installieren" : answer == "ok"))
        return UpdateAnswer::ok;
    if (skippable && (answer == "ü" || answer == "u" || answer == "überspringen")) return UpdateAnswer::skip;
    return UpdateAnswer::cancel;
}

std::string answers_prompt(bool skippable, bool prepared) {
    return std::string(prepared ? "[Jetzt installieren] / Später" : "[OK] / Abbrechen") +
           (skippable ? " / Überspringen: " : ": ");
}

} // namespace kolbrin::app
