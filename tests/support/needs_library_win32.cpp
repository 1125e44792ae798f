// Win32 only: a stand-in for a main program built with a library its release lacks: the loader
// refuses to start it (STATUS_DLL_NOT_FOUND, 0xC0000135) before any of its code runs.
#include <windows.h>

extern "C" __declspec(dllimport) int kolbrin_test_library_answer();

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return kolbrin_test_library_answer() == 42 ? 0 : 1;
}
