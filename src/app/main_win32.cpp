// Win32 only: the entry point of update.exe.
#include <windows.h>

#include "app/frontend_win32.hpp"
#include "app/system.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace kolbrin::app;
    Win32Frontend frontend(application_title(sys::executable_path()));
    PlatformSystem platform(frontend.window());
    TForm1 form(frontend, platform, platform_settings(0, nullptr));
    return frontend.run_application(form);
}
