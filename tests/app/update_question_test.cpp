// The question whether to update as the front ends show it: the notes' lines, the terminal's
// rendering and its answers.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/frontend_terminal.hpp"
#include "app/update_question.hpp"

namespace kolbrin::app {
namespace {

const std::vector<UpdateQuestion::Notes> two_versions = {
    {"1.6", {"Schneller.", "", "- Druckt wieder", "-kein Punkt"}}, {"1.5", {"- Neue Vorlagen"}}};

TEST(UpdateQuestion, NotesAreHeadedByVersionWithListItemsAsBullets) {
    EXPECT_EQ(notes_display_lines(two_versions),
              (std::vector<std::string>{"Neu in Version 1.6:", "Schneller.", "", "• Druckt wieder",
                                        "-kein Punkt", "", "Neu in Version 1.5:", "• Neue Vorlagen"}));
    // Cut to a bound, the last line shown says that more follows.
    EXPECT_EQ(notes_display_lines(two_versions, 4),
              (std::vector<std::string>{"Neu in Version 1.6:", "Schneller.", "", "…"}));
    EXPECT_EQ(notes_display_lines(two_versions, 8).size(), 8u);
    EXPECT_EQ(notes_display_lines(two_versions, 8).back(), "• Neue Vorlagen");
    EXPECT_EQ(notes_display_text({{"2", {"- a"}}}), "Neu in Version 2:\n• a");
    EXPECT_TRUE(notes_display_lines({}).empty());
}

TEST(UpdateQuestion, TypedAnswers) {
    struct Case {
        const char* typed; // null: the end of input
        bool skippable;
        UpdateAnswer answer;
        bool prepared = false; // the question about a release prepared in the background
    };
    const Case cases[] = {
        {"", true, UpdateAnswer::ok},
        {"  ", true, UpdateAnswer::ok},
        {"OK", true, UpdateAnswer::ok},
        {"ok", false, UpdateAnswer::ok},
        {"ü", true, UpdateAnswer::skip},
        {"Ü", true, UpdateAnswer::skip},
        {"u", true, UpdateAnswer::skip},
        {"U ", true, UpdateAnswer::skip},
        {"Überspringen", true, UpdateAnswer::skip},
        {"üBERSPRINGEN", true, UpdateAnswer::skip},
        {"ü", false, UpdateAnswer::cancel}, // an important version cannot be skipped
        {"Abbrechen", true, UpdateAnswer::cancel},
        {"y", true, UpdateAnswer::cancel},
        {"okay", true, UpdateAnswer::cancel},
        {nullptr, true, UpdateAnswer::cancel},
        // Jetzt installieren, Später, Überspringen.
        {"", true, UpdateAnswer::ok, true},
        {"J", true, UpdateAnswer::ok, true},
        {"jetzt installieren", false, UpdateAnswer::ok, true},
        {"ok", true, UpdateAnswer::cancel, true}, // not one of its answers: Später
        {"s", true, UpdateAnswer::cancel, true},
        {"Später", true, UpdateAnswer::cancel, true},
        {"ü", true, UpdateAnswer::skip, true},
        {"u", false, UpdateAnswer::cancel, true},
        {nullptr, true, UpdateAnswer::cancel, true},
    };
    for (const Case& c : cases) {
        const std::string line = c.typed ? c.typed : "";
        EXPECT_EQ(typed_answer(c.typed ? &line : nullptr, c.skippable, c.prepared), c.answer)
            << (c.typed ? c.typed : "(end of input)") << " " << c.skippable << " " << c.prepared;
    }
}

// What the terminal prints for the question and how it reads the answer from `typed`.
std::pair<std::string, UpdateAnswer> asked(const UpdateQuestion& question, const std::string& typed) {
    std::FILE* in = std::tmpfile();
    std::fputs(typed.c_str(), in);
    std::rewind(in);
    std::FILE* out = std::tmpfile();
    UpdateAnswer answer;
    {
        TerminalFrontend frontend(in, out, "update", false);
        answer = frontend.ask_update(question).answer;
    }
    std::string text;
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(out);
    std::fclose(in);
    return {text, answer};
}

// The notes, the size and the channel followed (where not stable) come before the question.
TEST(UpdateQuestion, TheTerminalPrintsNotesAndSizeBeforeTheQuestion) {
    const std::string text = "Ihre Version: 1.4\n\rAktuelle Version: 1.6\n\rUpdaten?";
    auto [printed, answer] = asked({text, two_versions, "Größe des Downloads: 1,2 MB", true}, "ü\n");
    EXPECT_EQ(printed, "\n  Neu in Version 1.6:\n  Schneller.\n\n  • Druckt wieder\n  -kein Punkt\n\n"
                       "  Neu in Version 1.5:\n  • Neue Vorlagen\nGröße des Downloads: 1,2 MB\n"
                       "Bestätigen\nIhre Version: 1.4\nAktuelle Version: 1.6\nUpdaten?\n"
                       "[OK] / Abbrechen / Überspringen: ");
    EXPECT_EQ(answer, UpdateAnswer::skip);
    // An important version on a channel: the prompt of old, and a typed skip cancels.
    std::tie(printed, answer) =
        asked({text, two_versions, "Größe des Downloads: 1,2 MB", false, "Kanal: beta"}, "ü\n");
    EXPECT_TRUE(printed.ends_with("Größe des Downloads: 1,2 MB\nKanal: beta\nBestätigen\nIhre Version: 1.4\n"
                                  "Aktuelle Version: 1.6\nUpdaten?\n[OK] / Abbrechen: "))
        << printed;
    EXPECT_EQ(answer, UpdateAnswer::cancel);
    // Without notes: only the question; the end of input cancels.
    std::tie(printed, answer) = asked({text, {}, "", true}, "");
    EXPECT_EQ(printed, "\nBestätigen\nIhre Version: 1.4\nAktuelle Version: 1.6\nUpdaten?\n"
                       "[OK] / Abbrechen / Überspringen: \n");
    EXPECT_EQ(answer, UpdateAnswer::cancel);
    // A release prepared in the background: its own answers; an empty line installs.
    UpdateQuestion ready{"Kolbrin! 1.6 ist bereit.\n\rKolbrin! muss zum Installieren geschlossen werden.",
                         {},
                         "Größe des Downloads: 1,2 MB",
                         true};
    ready.prepared = true;
    ready.check_box = UpdateQuestion::CheckBox{"Updates im Hintergrund", true};
    std::tie(printed, answer) = asked(ready, "\n");
    EXPECT_EQ(printed, "\nGröße des Downloads: 1,2 MB\nBestätigen\nKolbrin! 1.6 ist bereit.\n"
                       "Kolbrin! muss zum Installieren geschlossen werden.\n"
                       "[Jetzt installieren] / Später / Überspringen: ");
    EXPECT_EQ(answer, UpdateAnswer::ok);
}

} // namespace
} // namespace kolbrin::app
