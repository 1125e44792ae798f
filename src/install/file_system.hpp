// Portable interface to the file operations of the installation (file_system_posix.cpp,
// file_system_win32.cpp), behind one narrow class so that tests can fail or "crash" any of them.
// Paths are full paths in UTF-8. Every failure leaves as SystemFailure (kind file_system) with
// the operation, the path and the system's text, from fail_system() of the platform file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/sha256.hpp"
#include "install/names.hpp"

namespace kolbrin::install {

// A refused file operation. `transient` marks errors that may pass by themselves within a moment
// (a sharing violation while a virus scanner reads a new file, say), worth a short retry; `denied`
// those that say this process lacks the right (EACCES, EPERM, EROFS; ERROR_ACCESS_DENIED,
// ERROR_WRITE_PROTECT), which only other rights mend.
class SystemFailure : public base::Failure {
public:
    SystemFailure(std::string message, int error, bool transient, bool denied = false)
        : Failure(std::move(message), base::FailureKind::file_system), error_(error), transient_(transient),
          denied_(denied) {}
    int error() const { return error_; }
    bool transient() const { return transient_; }
    bool denied() const { return denied_; }

private:
    int error_;
    bool transient_;
    bool denied_;
};

// A file being written. Nobody else may open it meanwhile where the platform can prevent it.
class WritableFile {
public:
    virtual ~WritableFile() = default;
    virtual void write(const char* data, std::size_t size) = 0;
    // Closes the file. `durable` asks for its contents to be on the disk where the platform does
    // that per file (Windows: FlushFileBuffers); elsewhere FileSystem::sync_all does it for all.
    virtual void close(bool durable) = 0;
};

// Which file a path reaches: the same value for the same file, under any of its names, for as
// long as it exists (device and inode; the volume's serial number and the file's index on Windows).
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

// What stands at a path, the last component's link not followed.
struct Status {
    enum class Kind {
        none,
        file,
        directory,
        link,  // a symbolic link, a junction or another reparse point, to whatever it leads
        other, // a named pipe, a socket, a device: nothing the updater reads or writes (POSIX)
    };
    Kind kind = Kind::none;
    // The volume it lies on (the device, POSIX); 0 where the platform does not tell (Windows,
    // where a folder that is another volume is a reparse point, so a link).
    std::uint64_t volume = 0;
    // The name the file system keeps for the last component: on Windows its long name, which a
    // short name (KOLBRI~1.DLL) reaches too; elsewhere the name as given.
    std::string name;
};

// An exclusive lock on a file, created when missing and held until destroyed; a link found at
// `path` is removed (the link itself) and a file made in its place. Throws LockHeld when another
// process holds it, SystemFailure when it cannot be created or opened.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::intptr_t handle_ = -1;
};

// Instances are not thread-safe unless they say so.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Whether the calls the preparation's and the clean-up's worker threads make may come from
    // several threads at once: status, resolves_within, file_contents and read_file; create_file
    // and the written file's write and close; remove_file. Each file is touched by one thread at a
    // time, and sync_all comes from the calling thread meanwhile. Every other call comes from one
    // thread at a time. The platform's own may; a layer that counts or orders its operations may
    // not.
    virtual bool allows_parallel_writes() const { return false; }

    // Looking. None of these fails: what cannot be seen does not exist.
    virtual bool exists(const std::string& path) = 0;       // anything, links not followed
    virtual bool is_directory(const std::string& path) = 0; // a directory, not a link to one
    virtual Status status(const std::string& path) = 0;
    // Whether `path` (full, below `root`), with every link on its way followed, stays in `root`
    // as far as it exists. False when a link leads out, or the way cannot be resolved.
    virtual bool resolves_within(const std::string& root, const std::string& path) = 0;
    virtual std::vector<std::string> list(const std::string& directory) = 0; // names, not . or ..
    // Bytes free to the caller on the volume of `directory`; the largest value when unknown.
    virtual std::uint64_t free_space(const std::string& directory) = 0;
    // The whole file, read in blocks. Throws when it cannot, a link at `path` included (links are
    // never read through), and when the file holds more than `limit` bytes: nothing a file on the
    // disk says is trusted to be small.
    virtual std::string read_file(const std::string& path, std::uint64_t limit) = 0;
    // The size and SHA-256 of the file at `path`, read in blocks; nullopt when it is no file (a
    // link included) or cannot be read.
    struct Contents {
        std::uint64_t size = 0;
        base::Sha256Digest digest{};
    };
    virtual std::optional<Contents> file_contents(const std::string& path) = 0;
    // The file or folder at `path` itself (a link as the link); nullopt when there is none or it
    // cannot be opened.
    virtual std::optional<FileId> identity(const std::string& path) = 0;

    // Changing.
    virtual void create_directory(const std::string& path) = 0;
    // A new file (it must not exist). `executable` asks for execute permissions where the
    // platform has them; when `permissions_of` names an existing file, the new one takes over its
    // permissions instead.
    virtual std::unique_ptr<WritableFile> create_file(const std::string& path, bool executable,
                                                      const std::string& permissions_of) = 0;
    // Moves `from` to `to` on the same volume, replacing a file at `to`.
    virtual void rename(const std::string& from, const std::string& to) = 0;
    // Removes a file, read-only ones included, or a link as the link itself, never its target.
    virtual void remove_file(const std::string& path) = 0;
    virtual void remove_directory(const std::string& path) = 0; // only an empty one
    // Hides a file or directory from the file manager (Windows); nothing elsewhere.
    virtual void hide(const std::string& path) = 0;

    // Rights, looked at before anything is changed. A new file can be made in `folder`: a probe
    // file made there and removed (its name the updater's own). The file or folder at `path` can
    // be moved away by this process, as far as the system tells without moving it (POSIX: write
    // and search on its folder, in a sticky folder the file's or the folder's ownership, for a
    // folder write on itself; Windows: it opens for DELETE, a file another program holds passing).
    // Each throws SystemFailure where it cannot.
    virtual void probe_new_file(const std::string& folder) = 0;
    virtual void check_movable(const std::string& path) = 0;

    // Everything written, created and renamed so far on the volume of `path` reaches the disk
    // (Linux: syncfs). Where files are made durable one by one (Windows) it is a barrier for the
    // renames: the metadata of the volume is flushed in order.
    virtual void sync_all(const std::string& path) = 0;

    // Waits before an operation that failed transiently is tried again.
    virtual void pause(std::chrono::milliseconds duration) = 0;

    // The exclusive lock on the file at `path`, as FileLock takes it.
    virtual std::unique_ptr<FileLock> lock_file(const std::string& path) = 0;

    // A folder of this user's own for the updater's state, `folder` in `base` (the user's
    // "kolbrin" folder), each made where missing for this user alone (POSIX: 0700) when `make`
    // says so, with the folders above base that are missing. True once both stand; false where one is missing
    // and not to be made. Throws SystemFailure where the way may not be used: a link or a folder of another
    // from `base` down (POSIX: its mode is narrowed to 0700 where it is the user's), or, above `base`, a
    // folder owned by neither this user nor root that others may write (unless sticky; links there are
    // followed). Windows: a reparse point from `base` down.
    virtual bool private_folder(const std::string& base, const std::string& folder, bool make) = 0;
    // A new file only this user may read (POSIX: 0600), as create_file makes one.
    virtual std::unique_ptr<WritableFile> create_private_file(const std::string& path) = 0;
};

// Forwards every call to another file system, so that a layer on top (logging, fault injection)
// overrides only what it changes, and a new operation is added in one place. As parallel as the
// file system it wraps.
class FileSystemWrapper : public FileSystem {
public:
    explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
    FileSystem& target() const { return target_; }

    bool allows_parallel_writes() const override { return target_.allows_parallel_writes(); }
    bool exists(const std::string& path) override { return target_.exists(path); }
    bool is_directory(const std::string& path) override { return target_.is_directory(path); }
    Status status(const std::string& path) override { return target_.status(path); }
    bool resolves_within(const std::string& root, const std::string& path) override {
        return target_.resolves_within(root, path);
    }
    std::vector<std::string> list(const std::string& directory) override { return target_.list(directory); }
    std::uint64_t free_space(const std::string& directory) override { return target_.free_space(directory); }
    std::string read_file(const std::string& path, std::uint64_t limit) override {
        return target_.read_file(path, limit);
    }
    std::optional<Contents> file_contents(const std::string& path) override {
        return target_.file_contents(path);
    }
    std::optional<FileId> identity(const std::string& path) override { return target_.identity(path); }
    void create_directory(const std::string& path) override { target_.create_directory(path); }
    std::unique_ptr<WritableFile> create_file(const std::string& path, bool executable,
                                              const std::string& permissions_of) override {
        return target_.create_file(path, executable, permissions_of);
    }
    void rename(const std::string& from, const std::string& to) override { target_.rename(from, to); }
    void remove_file(const std::string& path) override { target_.remove_file(path); }
    void remove_directory(const std::string& path) override { target_.remove_directory(path); }
    void hide(const std::string& path) override { target_.hide(path); }
    void probe_new_file(const std::string& folder) override { target_.probe_new_file(folder); }
    void check_movable(const std::string& path) override { target_.check_movable(path); }
    void sync_all(const std::string& path) override { target_.sync_all(path); }
    void pause(std::chrono::milliseconds duration) override { target_.pause(duration); }
    std::unique_ptr<FileLock> lock_file(const std::string& path) override { return target_.lock_file(path); }
    bool private_folder(const std::string& base, const std::string& folder, bool make) override {
        return target_.private_folder(base, folder, make);
    }
    std::unique_ptr<WritableFile> create_private_file(const std::string& path) override {
        return target_.create_private_file(path);
    }

private:
    FileSystem& target_;
};

// The platform's own file system.
FileSystem& system_file_system();

// The name of the probe file probe_new_file() makes and removes.
inline constexpr const char* probe_file_name = names::probe;

// Path rules of the platform.
char separator();             // "\" on Windows, "/" elsewhere
bool has_drive_designators(); // paths begin with "C:" on this platform
// Whether two names that differ only in case name the same file (Windows: NTFS's rules, as
// zip::name_key has them); elsewhere names are exact.
bool names_ignore_case();
// `path` made absolute, "." and ".." resolved textually; throws SystemFailure.
std::string full_path(const std::string& path);
// For a full path: whether its drive designator names a drive that exists.
bool drive_exists(const std::string& full);

class LockHeld : public base::Failure {
public:
    using Failure::Failure;
};

} // namespace kolbrin::install
