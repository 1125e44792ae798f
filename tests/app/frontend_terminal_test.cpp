#include "app/frontend_terminal.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace kolbrin::app {
namespace {

// What the terminal front end printed for a download's statuses and progress.
std::string printed(bool live_progress) {
    std::FILE* out = std::tmpfile();
    {
        TerminalFrontend frontend(stdin, out, "update", live_progress);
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
        frontend.set_status("Entpacke neue Version");
        frontend.pump();
    }
    std::string text;
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(out);
    return text;
}

TEST(TerminalFrontend, ProgressIsOneLineInPlaceOnlyOnATerminal) {
    EXPECT_EQ(printed(false), "Lade neue Version\nEntpacke neue Version\n");
    EXPECT_EQ(printed(true), "Lade neue Version\n"
                             "\r\033[K[<=>                           ] 1,5 MB"
                             "\r\033[K[###############               ] 50 %  0,5 MB von 1,0 MB"
                             "\r\033[K[##############################] 100 %  1,0 MB von 1,0 MB"
                             "\r\033[K"
                             "Entpacke neue Version\n");
}

} // namespace
} // namespace kolbrin::app
