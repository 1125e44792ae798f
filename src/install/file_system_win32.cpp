// Win32 only: files created with no sharing, so that no other process may open one while it
// is written, and moved over their destinations, which fails for a file another process holds.
#include "install/file_system.hpp"

#include <windows.h>

#include "base/wide_text_win32.hpp"

namespace kolbrin::install::files {
char separator() {
    return '\\';
}

bool has_drive_designators() {
    return true;
}

bool full_path(const std::string& path, std::string& result, int& error) {
    std::wstring w = base::wide(path);
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        error = static_cast<int>(::GetLastError());
        return false;
    }
    std::wstring out(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
    if (n == 0) {
        error = static_cast<int>(::GetLastError());
        return false;
    }
    out.resize(n);
    result = base::narrow(out);
    return true;
}

bool drive_exists(const std::string& full) {
    if (full.size() < 2 || full[1] != ':') return false;
    const char letter = full[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
    wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
    return ::GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR;
}

bool is_directory(const std::string& path) {
    DWORD attributes = ::GetFileAttributesW(base::wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool exists(const std::string& path) {
    return ::GetFileAttributesW(base::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool create_directory(const std::string& path) {
    return ::CreateDirectoryW(base::wide(path).c_str(), nullptr) != FALSE;
}

void remove_directory(const std::string& path) noexcept {
    ::RemoveDirectoryW(base::wide(path).c_str());
}

void remove_file(const std::string& path) noexcept {
    ::DeleteFileW(base::wide(path).c_str());
}

std::string error_text(int error) {
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return base::narrow(text);
}

NewFile::~NewFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool NewFile::create(const std::string& path, bool, const std::string&, int& error) {
    HANDLE h = ::CreateFileW(base::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = static_cast<int>(::GetLastError());
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

bool NewFile::write(const char* data, std::size_t size, int& error) {
    while (size > 0) {
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &written, nullptr) || written == 0) {
            error = static_cast<int>(::GetLastError());
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool NewFile::close(int& error) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    handle_ = -1;
    if (!::CloseHandle(h)) {
        error = static_cast<int>(::GetLastError());
        return false;
    }
    return true;
}

bool can_replace(const std::string& destination, int& error) {
    HANDLE h = ::CreateFileW(base::wide(destination).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
        error = static_cast<int>(e);
        return false;
    }
    ::CloseHandle(h);
    return true;
}

bool replace_file(const std::string& staged, const std::string& destination, int& error) {
    if (!::MoveFileExW(base::wide(staged).c_str(), base::wide(destination).c_str(),
                       MOVEFILE_REPLACE_EXISTING)) {
        error = static_cast<int>(::GetLastError());
        return false;
    }
    return true;
}

} // namespace kolbrin::install::files
