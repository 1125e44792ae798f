// Win32 only.
#include "support/platform.hpp"

#include <windows.h>

namespace kolbrin::test_support {

bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace kolbrin::test_support

namespace kolbrin::test_support {

std::filesystem::path host_path(const std::string& posix_path) {
    std::string p = "Z:" + posix_path;
    for (auto& c : p)
        if (c == '/') c = '\\';
    return std::filesystem::u8path(p);
}

} // namespace kolbrin::test_support

namespace kolbrin::test_support {

bool mount_scratch_file_system(const std::filesystem::path&) {
    return false;
}

void unmount_scratch_file_system(const std::filesystem::path&) {}

} // namespace kolbrin::test_support
