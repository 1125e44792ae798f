// Win32 only: the entry point of update.exe.
#include <windows.h>

#include "app/frontend_headless.hpp"
#include "app/frontend_win32.hpp"
#include "app/system.hpp"
#include "base/wide_text_win32.hpp"
#include "net/proxy_settings.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace kolbrin::app;
    // Started by itself to evaluate a proxy script: no window, no installation.
    if (sys::argument1(0, nullptr) == kolbrin::net::proxy_script_switch)
        return kolbrin::net::run_proxy_script_child();
    const std::string title = application_title(sys::executable_path());
    if (usage_requested(sys::argument1(0, nullptr))) {
        // A windowed program has no console to print to.
        ::MessageBoxW(nullptr, kolbrin::base::wide(usage_text).c_str(), kolbrin::base::wide(title).c_str(),
                      MB_OK);
        return 0;
    }
    const Settings settings = platform_settings(0, nullptr);
    // A job that would end the updater together with Kolbrin is left before anything else; an
    // instance with administrator rights was started outside it. A quiet run and a command close
    // no Kolbrin: they stay where they were started (a deployment tool reads their exit status).
    const std::string argument1 = sys::argument1(0, nullptr);
    if (argument1 != elevated_switch && argument1 != elevated_undo_switch && !settings.quiet &&
        settings.command == Command::update) {
        PlatformJob job;
        const JobStart start = leave_job(job, [&title](const std::string& text) {
            ::MessageBoxW(nullptr, kolbrin::base::wide(text).c_str(), kolbrin::base::wide(title).c_str(),
                          MB_OK | MB_ICONERROR);
        });
        if (start == JobStart::restarted) return 0;
        if (start == JobStart::refused) return 1;
    }
    // The commands answer in a message box of their own; a quiet run, or one a policy turned off,
    // shows nothing and logs what it would have shown.
    if (settings.command != Command::update || settings.quiet || settings.policies.updates_disabled) {
        HeadlessFrontend frontend;
        PlatformSystem platform(0);
        TForm1 form(frontend, platform.system(), settings);
        if (settings.command != Command::update)
            frontend.say_with([&title](const std::string& text) {
                ::MessageBoxW(nullptr, kolbrin::base::wide(text).c_str(), kolbrin::base::wide(title).c_str(),
                              MB_OK);
            });
        else
            frontend.say_with([&form](const std::string& text) { form.log_message(text); });
        return frontend.run_application(form);
    }
    Win32Frontend frontend(title, true,
                           settings.background || settings.recheck); // in the background: no window yet
    PlatformSystem platform(frontend.window());
    TForm1 form(frontend, platform.system(), settings);
    return frontend.run_application(form);
}
