// Win32 only.
#include "support/platform.hpp"

#include <windows.h>

namespace kolbrin::testing {

bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace kolbrin::testing
