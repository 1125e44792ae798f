// Linux only: the GTK window's status line measured, for the test that holds every status text
// against the label's room. Prints each text and its width in pixels, a tab between, a line each;
// with `--show TEXT`, shows the window with that status for two seconds (for a picture of it).
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/frontend_gtk.hpp"
#include "app/status_texts.hpp"

int main(int argc, char** argv) {
    using namespace kolbrin::app;
    if (!GtkFrontend::open_display(&argc, &argv)) return 2;
    GtkFrontend frontend("update");
    if (argc == 3 && std::strcmp(argv[1], "--show") == 0) {
        frontend.set_status(argv[2]);
        frontend.show();
        for (int i = 0; i < 40; ++i) {
            frontend.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    for (const std::string& text : status::all())
        std::printf("%s\t%d\n", text.c_str(), frontend.status_width(text));
    return 0;
}
