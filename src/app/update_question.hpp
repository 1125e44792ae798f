// Portable code only: the question whether to update, as every front end shows it: its text, and
// beside it what is new in the versions it brings, what the download costs, and whether the
// version may be skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kolbrin::app {

struct UpdateQuestion {
    // What is new in one version, in the publisher's lines: paragraphs, empty lines between them,
    // and list items beginning "- ". Plain text: nothing in it is interpreted.
    struct Notes {
        std::string version;
        std::vector<std::string> lines;
        bool operator==(const Notes&) const = default;
    };
    // "Ihre Version: I", "Aktuelle Version: V", "Updaten?", separated by dialog_line_break.
    std::string text;
    // The notes of every version above the installed one, newest first; empty: none to show.
    std::vector<Notes> notes;
    // "Größe des Downloads: 1,2 MB"; empty where the size is not known.
    std::string size;
    // Whether "Überspringen" is offered: not for a version its publisher marked important.
    bool skippable = true;
    // "Kanal: C" where the installation follows a channel other than stable; empty otherwise.
    std::string channel;
    // The question about a release that is prepared already: its answers are "Jetzt installieren"
    // (the default), "Später" (Esc and the close box) and "Überspringen", in place of "OK",
    // "Abbrechen" and "Überspringen".
    bool prepared = false;
    // A check box under the text, where set (a front end without one leaves it as it is).
    struct CheckBox {
        std::string label;
        bool checked = false;
        bool operator==(const CheckBox&) const = default;
    };
    std::optional<CheckBox> check_box;
};

// The notes as lines to show: for each version "Neu in Version W:" and its lines, a list item's
// "- " shown as "• ", an empty line between versions. At most `max_lines` lines: where there
// are more, the last one shown is "…".
std::vector<std::string> notes_display_lines(const std::vector<UpdateQuestion::Notes>& notes,
                                             std::size_t max_lines = SIZE_MAX);

// The same lines joined by line feeds.
std::string notes_display_text(const std::vector<UpdateQuestion::Notes>& notes,
                               std::size_t max_lines = SIZE_MAX);

// The answers: "OK" (the default), "Abbrechen" (asked again at the next run; Esc and the close box
// answer it), and "Überspringen" (this version is not offered again).
// For a prepared release: Jetzt installieren, Später, Überspringen.
enum class UpdateAnswer { ok, cancel, skip };

// The answer, and the check box's state as the user left it (as it was where there is none).
struct UpdateReply {
    UpdateAnswer answer = UpdateAnswer::cancel;
    bool checked = false;
};

// The terminal's answer from the line the user typed (blanks around it ignored; null at the end
// of input): an empty line or "ok" is OK; "ü", "u" or "Überspringen" skips where `skippable`;
// anything else is Abbrechen. Case does not matter, "Ü" and "ü" alike. For a `prepared` release
// an empty line, "j" or "Jetzt installieren" installs; "s", "Später", anything else and the end of
// input are Später.
UpdateAnswer typed_answer(const std::string* line, bool skippable, bool prepared = false);

// The terminal's prompt of the answers: "[OK] / Abbrechen / Überspringen: " and the like.
std::string answers_prompt(bool skippable, bool prepared);

} // namespace kolbrin::app
