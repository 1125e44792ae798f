// POSIX only: the log file's few operations. The names are the updater's own: a link found in
// one is never followed, but removed as itself and a file made in its place.
#include "base/log_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kolbrin::base::log_file_system {

// Carries out the log's file operations on POSIX descriptors, which LogFile holds as plain
// integers. Trimming works by path through size_of, read_tail and replace; then open_for_append
// yields the descriptor that write_all and close use. A link as the last part of a path is caught
// differently by each call: lstat describes the link itself, O_NOFOLLOW makes the open fail, and
// O_EXCL refuses a name that exists.
std::optional<std::uint64_t> size_of(const std::string& path) noexcept {
    struct stat st {};
    // A link or a folder has no size here, so the caller skips trimming and leaves the path to
    // open_for_append.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read_tail(const std::string& path, std::size_t count) noexcept {
    // Never blocked by a named pipe planted in the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> tail;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t start = size > count ? size - count : 0;
        std::string bytes(static_cast<std::size_t>(size - start), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(start + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == bytes.size()) tail = std::move(bytes);
    }
    ::close(fd);
    return tail;
}

bool replace(const std::string& path, std::string_view content, bool private_file) noexcept {
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str()); // a leftover, or a link planted there
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          private_file ? 0600 : 0644);
    if (fd < 0) return false;
    write_all(fd, content);
    const bool ok = ::close(fd) == 0 && ::rename(fresh.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(fresh.c_str());
    return ok;
}

// Only a regular file is a log: a named pipe (opened without waiting for a reader) or a device in
// the name cannot be written.
std::intptr_t open_for_append(const std::string& path, bool private_file) noexcept {
    constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const mode_t mode = private_file ? 0600 : 0644;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0)
        fd = ::open(path.c_str(), flags | O_EXCL, mode);
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (private_file && (st.st_mode & 077) != 0) ::fchmod(fd, 0600); // one an older updater made
    return fd;
}

void write_all(std::intptr_t handle, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // write may take only part of the text, hence the loop; on a real error the rest is
        // dropped silently.
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void close(std::intptr_t handle) noexcept {
    ::close(static_cast<int>(handle));
}

} // namespace kolbrin::base::log_file_system
