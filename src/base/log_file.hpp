// Portable interface to an append-only text file kept to a size (log_file_posix.cpp,
// log_file_win32.cpp), for the run's log. Nothing here throws: a log that cannot be written
// must never change what the program does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolbrin::base {

class LogFile {
public:
    // Opens `path` for appending, creating it (for this user alone where `private_file`: POSIX
    // 0600). When it is longer than `keep` bytes it is first cut to its last `keep`, from the start
    // of a line, through a new file renamed over it.
    LogFile(const std::string& path, std::size_t keep, bool private_file = false) noexcept;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool is_open() const { return handle_ != invalid; }
    // Appends the text in one write; does nothing when the file could not be opened.
    void append(std::string_view text) noexcept;

private:
    using Handle = std::intptr_t;
    static constexpr Handle invalid = -1;
    Handle handle_ = invalid;
};

// What the platform files provide to LogFile; each fails quietly.
namespace log_file_system {
std::optional<std::uint64_t> size_of(const std::string& path) noexcept;
// The last `count` bytes (fewer when the file is shorter); nullopt when unreadable.
std::optional<std::string> read_tail(const std::string& path, std::size_t count) noexcept;
// Puts `content` in place of the file: written beside it, then renamed over it.
bool replace(const std::string& path, std::string_view content, bool private_file) noexcept;
std::intptr_t open_for_append(const std::string& path, bool private_file) noexcept; // -1 on failure
void write_all(std::intptr_t handle, std::string_view text) noexcept;
void close(std::intptr_t handle) noexcept;
} // namespace log_file_system

} // namespace kolbrin::base
