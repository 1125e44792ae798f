// POSIX only (Linux: syncfs). There are no drive designators and no mandatory locks: a new file
// is created exclusively (O_EXCL) under a name of the updater's own and renamed into place.
#include "install/file_system.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>
#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include "base/path.hpp"

namespace kolbrin::install {
namespace {

// Files start going to the disk in steps of this size while they are written (and, if they
// reached it, at their close).
constexpr std::uint64_t writeback_step = 1 << 20;

// The one error function of this file: the operation, its path and the system's text.
[[noreturn]] void fail_system(const std::string& context, int error) {
    const bool transient = error == EBUSY || error == ETXTBSY || error == EINTR;
    const bool denied = error == EACCES || error == EPERM || error == EROFS;
    throw SystemFailure(context + ": " + std::strerror(error), error, transient, denied);
}

class PosixFile : public WritableFile {
public:
    PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~PosixFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const char* data, std::size_t size) override {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail_system("Fehler beim Schreiben der Datei \"" + path_ + "\"", errno);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        }
        if (written_ - sent_ >= writeback_step) start_writeback();
    }
    // Durability comes from FileSystem::sync_all: one syncfs costs a fraction of an fsync per file.
    // A large durable file's writing to the disk starts as it is written, without waiting for it,
    // so that the disk works while the rest is decoded and the syncfs at the end finds less left
    // to do. Small files are left to the syncfs, which writes many of them in fewer requests.
    void close(bool durable) override {
        if (durable && written_ >= writeback_step) start_writeback();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail_system("Fehler beim Schreiben der Datei \"" + path_ + "\"", errno);
    }

private:
    // Asks for what was written since the last call to go to the disk; a hint, whose failure
    // changes nothing.
    void start_writeback() {
#ifdef SYNC_FILE_RANGE_WRITE
        ::sync_file_range(fd_, static_cast<off_t>(sent_), static_cast<off_t>(written_ - sent_),
                          SYNC_FILE_RANGE_WRITE);
#endif
        sent_ = written_;
    }

    int fd_;
    std::string path_;
    std::uint64_t written_ = 0;
    std::uint64_t sent_ = 0; // bytes whose writeback was asked for
};

// Whether `relative` resolves beneath the folder of `root_fd`, by the kernel's own walk
// (openat2 with RESOLVE_BENEATH). What does not exist past the last component reached lies in the
// folder as far as it goes. nullopt where the kernel cannot tell: it has no openat2, or the way
// holds an absolute link, which RESOLVE_BENEATH refuses wherever it leads (EXDEV, as for a way
// out), so that the caller must look itself.
std::optional<bool> beneath(int root_fd, const std::string& relative) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == ENOSYS || errno == EPERM || errno == EXDEV) return std::nullopt;
    return errno == ENOENT || errno == ENOTDIR;
#else
    (void)root_fd;
    (void)relative;
    return std::nullopt;
#endif
}

// The same by hand: component by component, each link found resolved with realpath and held
// against the root's.
bool walked_within(const std::string& root, const std::string& relative) {
    char* resolved_root = ::realpath(root.c_str(), nullptr);
    if (resolved_root == nullptr) return false;
    const std::string base = std::string(resolved_root) + "/";
    std::free(resolved_root);
    std::string path = root.back() == '/' ? root.substr(0, root.size() - 1) : root;
    for (const std::string& part : base::resolve_components(relative, "/")) {
        path += "/" + part;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return true; // the rest does not exist
        if (!S_ISLNK(st.st_mode)) continue;
        char* target = ::realpath(path.c_str(), nullptr);
        if (target == nullptr) return false;
        const std::string real = std::string(target) + "/";
        std::free(target);
        if (real.compare(0, base.size(), base) != 0) return false;
    }
    return true;
}

class PosixFileSystem : public FileSystem {
public:
    bool allows_parallel_writes() const override { return true; }
    bool exists(const std::string& path) override {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    bool is_directory(const std::string& path) override {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    Status status(const std::string& path) override {
        Status status;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return status;
        status.kind = S_ISLNK(st.st_mode)   ? Status::Kind::link
                      : S_ISDIR(st.st_mode) ? Status::Kind::directory
                      : S_ISREG(st.st_mode) ? Status::Kind::file
                                            : Status::Kind::other;
        status.volume = static_cast<std::uint64_t>(st.st_dev);
        status.name = path.substr(path.find_last_of('/') + 1);
        return status;
    }
    bool resolves_within(const std::string& root, const std::string& path) override {
        if (path.compare(0, root.size(), root) != 0) return false;
        std::string relative = path.substr(root.size());
        while (!relative.empty() && relative.front() == '/')
            relative.erase(0, 1);
        if (relative.empty()) return true;
        const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_fd < 0) return false;
        const auto within = beneath(root_fd, relative);
        ::close(root_fd);
        return within ? *within : walked_within(root, relative);
    }
    std::vector<std::string> list(const std::string& directory) override {
        std::vector<std::string> names;
        DIR* d = ::opendir(directory.c_str());
        if (d == nullptr) return names;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
        return names;
    }
    std::uint64_t free_space(const std::string& directory) override {
        struct statvfs s;
        if (::statvfs(directory.c_str(), &s) != 0) return UINT64_MAX;
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }
    std::string read_file(const std::string& path, std::uint64_t limit) override {
        // A named pipe planted in a name would block an open without O_NONBLOCK, and a read.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) fail_system("Datei \"" + path + "\" kann nicht gelesen werden", errno);
        if (struct stat st; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fail_system("Datei \"" + path + "\" kann nicht gelesen werden: keine gewöhnliche Datei", EINVAL);
        }
        std::string out;
        std::vector<char> block(1 << 16);
        for (;;) {
            const ssize_t n = ::read(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || out.size() + static_cast<std::uint64_t>(n) > limit) {
                const int error = n < 0 ? errno : EFBIG;
                ::close(fd);
                fail_system("Datei \"" + path + "\" kann nicht gelesen werden", error);
            }
            if (n == 0) break;
            out.append(block.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }
    std::optional<Contents> file_contents(const std::string& path) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return std::nullopt;
        struct stat st;
        std::optional<Contents> contents;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            base::Sha256 hash;
            std::uint64_t size = 0;
            std::vector<char> block(1 << 16);
            for (;;) {
                const ssize_t n = ::read(fd, block.data(), block.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                if (n == 0) {
                    contents = Contents{size, hash.finish()};
                    break;
                }
                hash.update(block.data(), static_cast<std::size_t>(n));
                size += static_cast<std::uint64_t>(n);
            }
        }
        ::close(fd);
        return contents;
    }
    std::optional<FileId> identity(const std::string& path) override {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
    void create_directory(const std::string& path) override {
        if (::mkdir(path.c_str(), 0777) != 0)
            fail_system("Verzeichnis \"" + path + "\" kann nicht erstellt werden", errno);
    }
    std::unique_ptr<WritableFile> create_file(const std::string& path, bool executable,
                                              const std::string& permissions_of) override {
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, executable ? 0777 : 0666);
        if (fd < 0) fail_system("Datei \"" + path + "\" kann nicht erstellt werden", errno);
        // A replaced file keeps its permission bits (never set-user-id, set-group-id or sticky).
        struct stat st;
        if (!permissions_of.empty() && ::stat(permissions_of.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::fchmod(fd, st.st_mode & 0777);
        return std::make_unique<PosixFile>(fd, path);
    }
    void rename(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0)
            fail_system("Datei \"" + from + "\" kann nicht nach \"" + to + "\" verschoben werden", errno);
    }
    void remove_file(const std::string& path) override {
        if (::unlink(path.c_str()) != 0)
            fail_system("Datei \"" + path + "\" kann nicht gelöscht werden", errno);
    }
    void remove_directory(const std::string& path) override {
        if (::rmdir(path.c_str()) != 0)
            fail_system("Verzeichnis \"" + path + "\" kann nicht gelöscht werden", errno);
    }
    void hide(const std::string&) override {}
    void probe_new_file(const std::string& folder) override {
        const std::string probe = folder + "/" + probe_file_name;
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) { // somebody's, or a probe left by a crash: asked plainly
            if (::access(folder.c_str(), W_OK | X_OK) != 0)
                fail_system("Im Verzeichnis \"" + folder + "\" kann keine Datei angelegt werden", errno);
            return;
        }
        if (fd < 0) fail_system("Im Verzeichnis \"" + folder + "\" kann keine Datei angelegt werden", errno);
        ::close(fd);
        ::unlink(probe.c_str());
    }
    void check_movable(const std::string& path) override {
        struct stat dir, st;
        if (::lstat(path.c_str(), &st) != 0) return; // none there: nothing to move
        const std::string context = "\"" + path + "\" kann nicht verschoben werden";
        const std::size_t slash = path.find_last_of('/');
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        if (::access(folder.c_str(), W_OK | X_OK) != 0) fail_system(context, errno);
        // A folder moved to another folder has its ".." entry rewritten.
        if (S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK) != 0) fail_system(context, errno);
        // In a sticky folder only the owner of the file or of the folder may move it (the owner of
        // the file, the common case, needs no look at the folder).
        const uid_t me = ::geteuid();
        if (me != 0 && st.st_uid != me && ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
            dir.st_uid != me)
            fail_system(context, EPERM);
    }
    void sync_all(const std::string& path) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fail_system("Verzeichnis \"" + path + "\" kann nicht geöffnet werden", errno);
        const int rc = ::syncfs(fd);
        const int error = errno;
        ::close(fd);
        if (rc != 0) fail_system("Die Dateien unter \"" + path + "\" können nicht gesichert werden", error);
    }
    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    std::unique_ptr<FileLock> lock_file(const std::string& path) override {
        return std::make_unique<FileLock>(path);
    }
    bool private_folder(const std::string& base, const std::string& folder, bool make) override {
        const uid_t me = ::geteuid();
        // Above base: every folder on the way, links followed, the user's or root's, and none that
        // others may write but a sticky one (whose entries only their owners may move).
        uid_t owner_above = 0;
        for (std::size_t slash = base.find('/', 1); slash != std::string::npos && slash < base.size();
             slash = base.find('/', slash + 1)) {
            const std::string above = base.substr(0, slash);
            struct stat st;
            if (::stat(above.c_str(), &st) != 0) {
                if (errno != ENOENT || !make) return false;
                // A folder of the XDG layout missing in a folder of the user's (a new account's
                // ~/.local/state): made as XDG makes it. A home that does not exist stays so.
                if (owner_above != me) fail_system("Der Ordner \"" + above + "\" fehlt", ENOENT);
                if (::mkdir(above.c_str(), 0700) != 0 || ::stat(above.c_str(), &st) != 0)
                    fail_system("Verzeichnis \"" + above + "\" kann nicht erstellt werden", errno);
            }
            owner_above = st.st_uid;
            if (st.st_uid != me && st.st_uid != 0)
                fail_system("Der Ordner \"" + above + "\" gehört einem anderen Benutzer", EPERM);
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
                fail_system("Den Ordner \"" + above + "\" dürfen auch andere beschreiben", EPERM);
        }
        for (const std::string& path : {base, folder}) {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) {
                if (errno != ENOENT) fail_system("Der Ordner \"" + path + "\" ist nicht zu sehen", errno);
                if (!make) return false;
                if (::mkdir(path.c_str(), 0700) != 0)
                    fail_system("Verzeichnis \"" + path + "\" kann nicht erstellt werden", errno);
                continue;
            }
            if (S_ISLNK(st.st_mode)) fail_system("\"" + path + "\" ist ein Verweis", ELOOP);
            if (!S_ISDIR(st.st_mode)) fail_system("\"" + path + "\" ist kein Ordner", ENOTDIR);
            if (st.st_uid != me)
                fail_system("Der Ordner \"" + path + "\" gehört einem anderen Benutzer", EPERM);
            if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
                fail_system("Der Ordner \"" + path + "\" kann nicht auf den Benutzer beschränkt werden",
                            errno);
        }
        return true;
    }
    std::unique_ptr<WritableFile> create_private_file(const std::string& path) override {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) fail_system("Datei \"" + path + "\" kann nicht erstellt werden", errno);
        return std::make_unique<PosixFile>(fd, path);
    }
};

} // namespace

FileSystem& system_file_system() {
    static PosixFileSystem instance;
    return instance;
}

char separator() {
    return '/';
}

bool has_drive_designators() {
    return false;
}

bool names_ignore_case() {
    return false;
}

std::string full_path(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            fail_system("Das aktuelle Verzeichnis ist unbekannt", errno);
        absolute = std::string(cwd) + "/" + absolute;
    }
    // Resolve "." and ".." textually; a trailing separator stays.
    std::string result;
    for (const auto& p : base::resolve_components(absolute, "/"))
        result += "/" + p;
    if (result.empty() || absolute.back() == '/') result += "/";
    return result;
}

bool drive_exists(const std::string&) {
    return true;
}

FileLock::FileLock(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) // a link planted in the updater's name
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fail_system("Die Sperrdatei \"" + path + "\" kann nicht angelegt werden", errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw LockHeld("Ein anderes Update läuft bereits", base::FailureKind::locked);
        fail_system("Die Sperrdatei \"" + path + "\" kann nicht gesperrt werden", error);
    }
    handle_ = fd;
}

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

} // namespace kolbrin::install
