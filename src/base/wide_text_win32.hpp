// Win32 only: UTF-8 text to and from the UTF-16 the Windows API takes.
#pragma once

#include <string>
#include <string_view>
#include <windows.h>

namespace kolbrin::base {

// Converts between UTF-8 and UTF-16 with two calls each way, the first only asking for the size
// and the second filling a string of that size. Lengths are passed explicitly, so no terminating
// null is counted or needed.
inline std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

inline std::string narrow(std::wstring_view w) {
    // The API treats a length of 0 as an error, so empty text is answered here.
    if (w.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

} // namespace kolbrin::base
