// Win32 only: the entry point of update.exe.
#include <windows.h>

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
    // A job that would end the updater together with Kolbrin is left before anything else; an
    // instance with administrator rights was started outside it.
    const std::string argument1 = sys::argument1(0, nullptr);
    if (argument1 != elevated_switch && argument1 != elevated_undo_switch) {
        PlatformJob job;
        const JobStart start = leave_job(job, [&title](const std::string& text) {
            ::MessageBoxW(nullptr, kolbrin::base::wide(text).c_str(), kolbrin::base::wide(title).c_str(),
                          MB_OK | MB_ICONERROR);
        });
        if (start == JobStart::restarted) return 0;
        if (start == JobStart::refused) return 1;
    }
    Win32Frontend frontend(title);
    PlatformSystem platform(frontend.window());
    TForm1 form(frontend, platform.system(), platform_settings(0, nullptr));
    return frontend.run_application(form);
}
