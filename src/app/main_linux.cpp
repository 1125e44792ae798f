// Linux only: the entry point. A GTK window where a display can be opened, the terminal otherwise.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "app/frontend_gtk.hpp"
#include "app/frontend_headless.hpp"
#include "app/frontend_terminal.hpp"
#include "app/system.hpp"

int main(int argc, char** argv) {
    using namespace kolbrin::app;
    if (argc > 1 && usage_requested(argv[1])) {
        std::puts(usage_text);
        return 0;
    }
    const std::string title = application_title(sys::executable_path());
    PlatformSystem platform(0);
    const Settings settings = platform_settings(argc, argv);
    // The commands print their answer; a quiet run, or one a policy turned off, shows nothing and
    // logs what it would have shown.
    if (settings.command != Command::update || settings.quiet || settings.policies.updates_disabled) {
        HeadlessFrontend frontend;
        TForm1 form(frontend, platform.system(), settings);
        if (settings.command != Command::update)
            frontend.say_with([](const std::string& text) { std::printf("%s\n", as_lines(text).c_str()); });
        else
            frontend.say_with([&form](const std::string& text) { form.log_message(text); });
        return frontend.run_application(form);
    }
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (((x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0')) &&
        GtkFrontend::open_display(&argc, &argv)) {
        GtkFrontend frontend(title,
                             settings.background || settings.recheck); // in the background: no window yet
        // Read again: GTK took its own options out of the command line.
        TForm1 form(frontend, platform.system(), platform_settings(argc, argv));
        return frontend.run_application(form);
    }
    // Progress is drawn in place only where a person watches a terminal, never into a file or pipe.
    TerminalFrontend frontend(stdin, stdout, title, ::isatty(STDOUT_FILENO) == 1,
                              settings.background || settings.recheck);
    TForm1 form(frontend, platform.system(), settings);
    return frontend.run_application(form);
}
