#include "app/frontend_terminal.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace kolbrin::app {
namespace {

// Everything written to `out`, which is closed.
std::string read_all(std::FILE* out) {
    std::string text;
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(out);
    return text;
}

// What the terminal front end printed for a download's statuses and progress; `hidden`: started
// for a run in the background, and shown only before the last status.
std::string printed(bool live_progress, bool hidden = false) {
    std::FILE* out = std::tmpfile();
    {
        TerminalFrontend frontend(stdin, out, "update", live_progress, hidden);
        frontend.set_status("Lade neue Version");
        frontend.pump();
        frontend.set_progress(3 << 19, 0); // no length announced: no measure
        frontend.pump();
        frontend.set_progress(1 << 19, 1 << 20);
        frontend.pump();
        frontend.pump(); // nothing new: nothing printed
        frontend.set_progress(1 << 20, 1 << 20);
        frontend.pump();
        frontend.end_progress();
        frontend.show();
        frontend.set_status("Entpacke neue Version");
        frontend.pump();
    }
    return read_all(out);
}

TEST(TerminalFrontend, ProgressIsOneLineInPlaceOnlyOnATerminal) {
    EXPECT_EQ(printed(false), "Lade neue Version\nEntpacke neue Version\n");
    EXPECT_EQ(printed(true), "Lade neue Version\n"
                             "\r\033[K[<=>                           ] 1,5 MB"
                             "\r\033[K[###############               ] 50 %  0,5 MB von 1,0 MB"
                             "\r\033[K[##############################] 100 %  1,0 MB von 1,0 MB"
                             "\r\033[K"
                             "Entpacke neue Version\n");
    EXPECT_EQ(printed(true, true), "Entpacke neue Version\n") << "nothing before it was shown";
}

TEST(TerminalFrontend, ControlCharactersOfOutsideTextAreShownNotObeyed) {
    std::FILE* out = std::tmpfile();
    {
        TerminalFrontend frontend(stdin, out, "update", false);
        // A version document that would set the title, clear the screen and print in red.
        frontend.show_error(
            "'\x1B]0;title\x07\x1B[2J\x1B[1;31mred\xC2\x9B\x7F\t' ist kein gültiger Gleitkommawert.");
    }
    EXPECT_EQ(read_all(out),
              "\nupdate\n'\\x1B]0;title\\x07\\x1B[2J\\x1B[1;31mred\\x9B\\x7F\\x09' ist kein gültiger "
              "Gleitkommawert.\n");
}

} // namespace
} // namespace kolbrin::app
