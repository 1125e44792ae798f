// Win32 only: a program that is not the main program and holds a file open the way a running
// program holds its own files, shared with nobody, for a minute. Usage: holder FILE
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    HANDLE h =
        ::CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    ::Sleep(60000);
    ::CloseHandle(h);
    return 0;
}
