// Win32 only: a pipe is peeked at, a console waited for, a file is always ready.
#include "app/terminal_input.hpp"

#include <windows.h>

#include <io.h>

namespace kolbrin::app {

TerminalInput::TerminalInput(std::FILE* in) : fd_(::_fileno(in)) {}

namespace {

// Whether input can be read without waiting long, looking for up to `limit` (negative: no bound).
bool input_ready(HANDLE input, std::chrono::milliseconds limit) {
    const DWORD wait = limit.count() < 0 ? INFINITE : static_cast<DWORD>(limit.count());
    switch (::GetFileType(input)) {
    case FILE_TYPE_PIPE: {
        const ULONGLONG deadline = ::GetTickCount64() + wait;
        for (;;) {
            DWORD available = 0;
            if (!::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) || available > 0)
                return true;
            if (limit.count() >= 0 && ::GetTickCount64() >= deadline) return false;
            ::Sleep(10);
        }
    }
    case FILE_TYPE_CHAR:
        return ::WaitForSingleObject(input, wait) == WAIT_OBJECT_0;
    default:
        return true;
    }
}

} // namespace

bool TerminalInput::fill(std::chrono::milliseconds limit) {
    if (!input_ready(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), limit)) return false;
    char chunk[4096];
    const int n = ::_read(fd_, chunk, sizeof chunk);
    if (n <= 0) { // the end of input, or input that cannot be read: no more answers come
        ended_ = true;
        return true;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

} // namespace kolbrin::app
