// Win32 only: the entry point of update.exe.
#include <windows.h>

#include "app/frontend_win32.hpp"
#include "app/system.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace kolbrin::app;
    Win32Frontend frontend(application_title(sys::executable_path()));
    TForm1 form(frontend, system_services(0, nullptr, frontend.window()));
    return frontend.run_application(form);
}
