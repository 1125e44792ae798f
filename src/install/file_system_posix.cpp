// POSIX only. There are no drive designators, and no mandatory locks: a file is written under a
// name of its own, created exclusively (O_EXCL), and renamed over its destination.
#include "install/file_system.hpp"

#include "base/path.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kolbrin::install::files {

char separator() {
    return '/';
}

bool has_drive_designators() {
    return false;
}

bool full_path(const std::string& path, std::string& result, int& error) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        std::vector<char> cwd(4096);
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            error = errno;
            return false;
        }
        absolute = std::string(cwd.data()) + "/" + absolute;
    }
    // Resolve "." and ".." textually; a trailing separator stays.
    const std::vector<std::string> parts = base::resolve_components(absolute, "/");
    result.clear();
    for (const auto& p : parts)
        result += "/" + p;
    if (result.empty() || absolute.back() == '/') result += "/";
    return true;
}

bool drive_exists(const std::string&) {
    return true;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool create_directory(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}

void remove_directory(const std::string& path) noexcept {
    ::rmdir(path.c_str());
}

void remove_file(const std::string& path) noexcept {
    ::unlink(path.c_str());
}

std::string error_text(int error) {
    return std::strerror(error);
}

NewFile::~NewFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool NewFile::create(const std::string& path, bool executable, const std::string& replaces, int& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, executable ? 0777 : 0666);
    if (fd < 0) {
        error = errno;
        return false;
    }
    handle_ = fd;
    // A replaced file keeps its permission bits (never set-user-id, set-group-id or sticky).
    struct stat st;
    if (!replaces.empty() && ::stat(replaces.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::fchmod(fd, st.st_mode & 0777);
    return true;
}

bool NewFile::write(const char* data, std::size_t size, int& error) {
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool NewFile::close(int& error) {
    int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::close(fd) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool can_replace(const std::string& destination, int& error) {
    struct stat st;
    if (::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = EISDIR;
        return false;
    }
    return true;
}

bool replace_file(const std::string& staged, const std::string& destination, int& error) {
    if (::rename(staged.c_str(), destination.c_str()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

} // namespace kolbrin::install::files
