// Win32 only: the log file's few operations, on wide paths. The names are the updater's own: a
// reparse point found in one is never followed, but removed as itself and a file made in its
// place.
#include "base/log_file.hpp"

#include <windows.h>

#include "base/wide_text_win32.hpp"

namespace kolbrin::base::log_file_system {
namespace {

// Carries out the log's file operations on Win32 handles, which travel as integers so that the
// shared interface needs no Windows types. Trimming works by path through size_of, read_tail and
// replace; then open_for_append yields the handle that write_all and close use. Paths are checked
// for reparse points before they are opened, and the opens also carry
// FILE_FLAG_OPEN_REPARSE_POINT, so one that appears in between is opened itself and not followed.
HANDLE as_handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

bool is_reparse_point(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would
    // pass for a reparse point.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes a reparse point as itself (a folder link as a folder); nothing where it leads.
void remove_reparse_point(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    // DeleteFileW does not remove folders, and a link to a folder counts as one.
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0)
        ::RemoveDirectoryW(path.c_str());
    else
        ::DeleteFileW(path.c_str());
}

} // namespace

std::optional<std::uint64_t> size_of(const std::string& path) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // These attributes describe the link itself, not its target. For a link or a folder the caller
    // gets no size and skips trimming.
    if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return std::nullopt;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

std::optional<std::string> read_tail(const std::string& path, std::size_t count) noexcept {
    if (is_reparse_point(wide(path))) return std::nullopt;
    // Sharing for writing is needed to read a log that another process holds open for appending.
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> tail;
    LARGE_INTEGER size;
    if (::GetFileSizeEx(h, &size)) {
        const auto total = static_cast<std::uint64_t>(size.QuadPart);
        const std::uint64_t start = total > count ? total - count : 0;
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(start);
        std::string bytes(static_cast<std::size_t>(total - start), '\0');
        DWORD read = 0;
        // The tail counts only if a single read brought all of it; otherwise nullopt keeps the
        // caller from replacing the log with a part.
        if (::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
            ::ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
            read == bytes.size())
            tail = std::move(bytes);
    }
    ::CloseHandle(h);
    return tail;
}

bool replace(const std::string& path, std::string_view content, bool) noexcept {
    const std::wstring fresh = wide(path + ".new");
    if (is_reparse_point(fresh))
        remove_reparse_point(fresh);
    else
        ::DeleteFileW(fresh.c_str()); // a leftover
    HANDLE h = ::CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    write_all(reinterpret_cast<std::intptr_t>(h), content);
    ::CloseHandle(h);
    if (::MoveFileExW(fresh.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    ::DeleteFileW(fresh.c_str());
    return false;
}

std::intptr_t open_for_append(const std::string& path, bool) noexcept {
    const std::wstring w = wide(path);
    if (is_reparse_point(w)) remove_reparse_point(w);
    HANDLE h =
        ::CreateFileW(w.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}

void write_all(std::intptr_t handle, std::string_view text) noexcept {
    while (!text.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so long texts go in pieces of at most 256 MiB: 600 MiB
        // as 256, 256 and 88.
        const DWORD chunk = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
        // Zero bytes written also ends the loop, which would otherwise never finish.
        if (!::WriteFile(as_handle(handle), text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

void close(std::intptr_t handle) noexcept {
    ::CloseHandle(as_handle(handle));
}

} // namespace kolbrin::base::log_file_system
