// Win32 only: files created with no sharing, so that no other process may open one while it is
// written, flushed one by one, and moved with MoveFileExW, which refuses a file that another
// process holds open without sharing its deletion.
#include "install/file_system.hpp"

#include <optional>
#include <thread>
#include <vector>
#include <windows.h>

#include "base/wide_text_win32.hpp"

namespace kolbrin::install {
namespace {

// Turns a Windows error code into the system's own text as UTF-16, then narrowed. Where the system
// has no text for the code the result is empty, so a message built from it ends after the caller's
// context.
std::string error_text(DWORD error) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer passed as the buffer, hence the cast; it has to be released with LocalFree.
    // IGNORE_INSERTS leaves placeholders such as %1 as they stand, since no arguments are given to
    // fill them.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr) ::LocalFree(buffer);
    // System messages end with a line break, which would split the one-line failure message.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return base::narrow(text);
}

// The one error function of this file: the operation, its path and the system's text.
[[noreturn]] void fail_system(const std::string& context, DWORD error) {
    // ERROR_ACCESS_DENIED counts as both transient and denied: Windows reports it for missing
    // rights, but also for a file whose deletion is still pending, which passes by itself. A
    // sharing or lock violation is transient alone, a write-protected medium denied alone.
    const bool transient =
        error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
    const bool denied = error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
    throw SystemFailure(context + ". " + error_text(error), static_cast<int>(error), transient, denied);
}

// Owns the handle that create_file() opened. close() is the way to learn of a late error;
// destroying the object without it closes the handle silently and flushes nothing, and the file
// stays on disk with what was written.
class Win32File : public WritableFile {
public:
    Win32File(HANDLE h, std::string path) : handle_(h), path_(std::move(path)) {}
    ~Win32File() override {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    void write(const char* data, std::size_t size) override {
        while (size > 0) {
            // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5
            // GiB takes pieces of 1, 1 and 0.5 GiB.
            const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
            DWORD written = 0;
            // A successful call that wrote nothing ends in a failure too; otherwise the loop would
            // never advance.
            if (!::WriteFile(handle_, data, chunk, &written, nullptr) || written == 0)
                fail_system("Fehler beim Schreiben der Datei \"" + path_ + "\"", ::GetLastError());
            // Advances by what was really written, not by the chunk asked for, so a short write
            // continues at the right byte.
            data += written;
            size -= written;
        }
    }
    void close(bool durable) override {
        HANDLE h = handle_;
        // Given up before anything can throw, so that the destructor does not close the same
        // handle a second time.
        handle_ = INVALID_HANDLE_VALUE;
        if (durable && !::FlushFileBuffers(h)) {
            // Fetched before CloseHandle, which may overwrite the thread's last error.
            const DWORD error = ::GetLastError();
            ::CloseHandle(h);
            fail_system("Fehler beim Schreiben der Datei \"" + path_ + "\"", error);
        }
        if (!::CloseHandle(h))
            fail_system("Fehler beim Schreiben der Datei \"" + path_ + "\"", ::GetLastError());
    }

private:
    HANDLE handle_;
    std::string path_;
};

// The path the system reaches `path` by, every reparse point followed (\\?\C:\...); nullopt
// when it cannot be opened.
std::optional<std::wstring> final_path(const std::string& path) {
    // Access 0 asks for no right to the contents, so the open does not clash with a program that
    // holds the file. BACKUP_SEMANTICS is what lets a folder be opened at all, and without
    // OPEN_REPARSE_POINT the system follows the links.
    HANDLE h =
        ::CreateFileW(base::wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::wstring out(MAX_PATH, L'\0');
    DWORD n =
        ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    // On success n is the length without the terminating null, so it is below the buffer size;
    // when the buffer is too small, n is the size needed with the null. The second call's result
    // is held to the same test below.
    if (n >= out.size()) {
        out.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    }
    ::CloseHandle(h);
    if (n == 0 || n >= out.size()) return std::nullopt;
    out.resize(n);
    while (!out.empty() && out.back() == L'\\')
        out.pop_back();
    return out;
}

// Whether `path` is `root` or lies below it, compared as NTFS compares names.
bool within(const std::wstring& path, const std::wstring& root) {
    // The character after the root must be a separator, or a neighbour with a longer name would
    // pass: for the root \\?\C:\App (10 characters), \\?\C:\Apple has an l at index 10 and is
    // refused, while \\?\C:\app\x goes on to the comparison, which ignores case.
    if (path.size() < root.size() || (path.size() > root.size() && path[root.size()] != L'\\')) return false;
    return ::CompareStringOrdinal(path.data(), static_cast<int>(root.size()), root.data(),
                                  static_cast<int>(root.size()), TRUE) == CSTR_EQUAL;
}

// Holds no state: each method opens and closes its own handles or hands them to the object it
// returns. Paths come in narrow and are widened for each call.
class Win32FileSystem : public FileSystem {
public:
    // Safe to say because the class has no fields that decoding threads could share; each thread
    // writes through a WritableFile of its own.
    bool allows_parallel_writes() const override { return true; }
    // Looks at the entry itself, so a link whose target is gone still exists.
    bool exists(const std::string& path) override {
        return ::GetFileAttributesW(base::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    bool is_directory(const std::string& path) override {
        const DWORD a = ::GetFileAttributesW(base::wide(path).c_str());
        // A junction or directory link carries the directory attribute as well; it is told apart
        // here so that callers do not take it for a folder of its own.
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
               (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    }
    // FindFirstFileW reports the entry itself (a link's own attributes) under its long name.
    Status status(const std::string& path) override {
        Status status;
        WIN32_FIND_DATAW data;
        HANDLE h = ::FindFirstFileW(base::wide(path).c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return status;
        ::FindClose(h);
        const DWORD a = data.dwFileAttributes;
        // The reparse test comes first, since a link to a folder has both attributes and must be
        // reported as a link.
        status.kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Status::Kind::link
                      : (a & FILE_ATTRIBUTE_DIRECTORY) != 0   ? Status::Kind::directory
                                                              : Status::Kind::file;
        status.name = base::narrow(data.cFileName);
        return status;
    }
    // Each reparse point on the way is followed by the system and its final path held against
    // the root's.
    bool resolves_within(const std::string& root, const std::string& path) override {
        if (path.compare(0, root.size(), root) != 0) return false;
        const auto root_final = final_path(root);
        if (!root_final) return false;
        std::string walked = root.back() == '\\' ? root.substr(0, root.size() - 1) : root;
        std::size_t at = root.size();
        while (at < path.size()) {
            std::size_t next = path.find('\\', at);
            if (next == std::string::npos) next = path.size();
            // Doubled separators, or a root given without its trailing one, yield an empty
            // component, which is skipped.
            if (next > at) {
                walked += '\\';
                walked += path.substr(at, next - at);
                const DWORD a = ::GetFileAttributesW(base::wide(walked).c_str());
                if (a == INVALID_FILE_ATTRIBUTES) return true; // the rest does not exist
                if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                    const auto final = final_path(walked);
                    // Only links need this check, as a plain folder lies where its parent does. A
                    // link that stays inside the root is accepted; one that leads out, or whose
                    // target cannot be opened, is refused.
                    if (!final || !within(*final, *root_final)) return false;
                }
            }
            at = next + 1;
        }
        return true;
    }
    std::vector<std::string> list(const std::string& directory) override {
        std::vector<std::string> names;
        WIN32_FIND_DATAW data;
        HANDLE h = ::FindFirstFileW(base::wide(directory + "\\*").c_str(), &data);
        // A folder that is missing or cannot be read gives the same empty list as an empty one.
        if (h == INVALID_HANDLE_VALUE) return names;
        do {
            const std::wstring name = data.cFileName;
            if (name != L"." && name != L"..") names.push_back(base::narrow(name));
        } while (::FindNextFileW(h, &data));
        ::FindClose(h);
        return names;
    }
    std::uint64_t free_space(const std::string& directory) override {
        ULARGE_INTEGER available;
        // The figure is what this user may still use, quotas included. Where it cannot be found
        // out, the largest value is returned, so that a comparison against the space needed does
        // not fail for that reason alone.
        if (!::GetDiskFreeSpaceExW(base::wide(directory).c_str(), &available, nullptr, nullptr))
            return UINT64_MAX;
        return available.QuadPart;
    }
    std::string read_file(const std::string& path, std::uint64_t limit) override {
        // A reparse point at the path is opened as itself, never followed, and then is no file.
        HANDLE h =
            ::CreateFileW(base::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            fail_system("Datei \"" + path + "\" kann nicht gelesen werden", ::GetLastError());
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
            ::CloseHandle(h);
            fail_system("Datei \"" + path + "\" kann nicht gelesen werden", ERROR_CANT_ACCESS_FILE);
        }
        std::string out;
        std::vector<char> block(1 << 16);
        for (;;) {
            DWORD n = 0;
            // The limit is tested before the block is appended, so the result never grows beyond
            // it. A file of exactly `limit` bytes passes: the next read gives 0 and the sum stays
            // equal to the limit.
            if (!::ReadFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr) ||
                out.size() + n > limit) {
                // A count above 0 means that the read worked and the limit was passed; with 0 the
                // read itself failed. The code is kept before CloseHandle can change it.
                const DWORD error = n > 0 ? ERROR_FILE_TOO_LARGE : ::GetLastError();
                ::CloseHandle(h);
                fail_system("Datei \"" + path + "\" kann nicht gelesen werden", error);
            }
            if (n == 0) break;
            out.append(block.data(), n);
        }
        ::CloseHandle(h);
        return out;
    }
    // Size and hash come from one pass over one handle, so they describe the same bytes. Sharing
    // only reading, the open fails while another program has the file open for writing, and keeps
    // new writers out until the handle is closed.
    std::optional<Contents> file_contents(const std::string& path) override {
        HANDLE h = ::CreateFileW(
            base::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        std::optional<Contents> contents;
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0) {
            base::Sha256 hash;
            std::uint64_t size = 0;
            std::vector<char> block(1 << 16);
            DWORD n = 0;
            while (::ReadFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr)) {
                if (n == 0) {
                    // Set only at the end of the file. A read that fails half-way leaves the loop
                    // with no contents, so the hash of a partial file is never returned.
                    contents = Contents{size, hash.finish()};
                    break;
                }
                hash.update(block.data(), n);
                size += n;
            }
        }
        ::CloseHandle(h);
        return contents;
    }
    // Two paths with equal identities name the same entry, hard links included. The link itself is
    // identified, not its target, and access 0 lets it work on files other programs hold.
    std::optional<FileId> identity(const std::string& path) override {
        HANDLE h = ::CreateFileW(
            base::wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool known = ::GetFileInformationByHandle(h, &info) != FALSE;
        ::CloseHandle(h);
        if (!known) return std::nullopt;
        // The index comes in two 32-bit halves: high 1 and low 5 make 4294967301. It is unique
        // only within a volume, hence the serial number beside it.
        return FileId{info.dwVolumeSerialNumber,
                      (std::uint64_t{info.nFileIndexHigh} << 32) | std::uint64_t{info.nFileIndexLow}};
    }
    // Makes the last component only; a missing parent or a name already taken is a failure.
    void create_directory(const std::string& path) override {
        if (!::CreateDirectoryW(base::wide(path).c_str(), nullptr))
            fail_system("Verzeichnis \"" + path + "\" kann nicht erstellt werden", ::GetLastError());
    }
    // CREATE_NEW refuses a name already in use instead of emptying that file. The two unnamed
    // parameters have no effect on Windows. The returned object owns the handle.
    std::unique_ptr<WritableFile> create_file(const std::string& path, bool, const std::string&) override {
        HANDLE h = ::CreateFileW(base::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            fail_system("Datei \"" + path + "\" kann nicht erstellt werden", ::GetLastError());
        return std::make_unique<Win32File>(h, path);
    }
    void rename(const std::string& from, const std::string& to) override {
        // MOVEFILE_COPY_ALLOWED is left out on purpose of the transaction: a move to another
        // volume fails instead of turning into a copy that could stop half-way. An existing file
        // at `to` is replaced, a folder is not.
        if (!::MoveFileExW(base::wide(from).c_str(), base::wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
            fail_system("Datei \"" + from + "\" kann nicht nach \"" + to + "\" verschoben werden",
                        ::GetLastError());
    }
    void remove_file(const std::string& path) override {
        const std::wstring w = base::wide(path);
        const DWORD a = ::GetFileAttributesW(w.c_str());
        // A link to a folder (a junction, a directory symbolic link) goes as a folder does; what
        // it leads to stays.
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            (a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (!::RemoveDirectoryW(w.c_str()))
                fail_system("Datei \"" + path + "\" kann nicht gelöscht werden", ::GetLastError());
            return;
        }
        // A read-only file (the backup of a read-only file the update replaced) is made writable
        // first: Windows refuses to delete it otherwise.
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0)
            ::SetFileAttributesW(w.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        // The result of clearing the attribute above is not looked at: where that failed, this
        // call fails and reports it. A symbolic link to a file is deleted itself, not its target.
        if (!::DeleteFileW(w.c_str()))
            fail_system("Datei \"" + path + "\" kann nicht gelöscht werden", ::GetLastError());
    }
    // Removes an empty folder only; one that still holds anything fails, so nothing in it can be
    // lost.
    void remove_directory(const std::string& path) override {
        if (!::RemoveDirectoryW(base::wide(path).c_str()))
            fail_system("Verzeichnis \"" + path + "\" kann nicht gelöscht werden", ::GetLastError());
    }
    void probe_new_file(const std::string& folder) override {
        // Deleted as it is closed: nothing stays behind, even where the updater dies meanwhile.
        HANDLE h =
            ::CreateFileW(base::wide(folder + "\\" + probe_file_name).c_str(), GENERIC_WRITE, 0, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_EXISTS) return; // a probe another updater holds: it could make it
            fail_system("Im Verzeichnis \"" + folder + "\" kann keine Datei angelegt werden", error);
        }
        ::CloseHandle(h);
    }
    // Asks for the DELETE right, which a rename needs, and closes the handle again: nothing is
    // moved or deleted. A path that does not exist passes too.
    void check_movable(const std::string& path) override {
        HANDLE h = ::CreateFileW(
            base::wide(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            // Held by another program (Kolbrin itself, say): the commit waits for it and retries.
            if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                return;
            // What is left is chiefly a refusal of rights, which fail_system marks as denied.
            fail_system("\"" + path + "\" kann nicht verschoben werden", error);
        }
        ::CloseHandle(h);
    }
    // Adds the one attribute to those already set. Purely cosmetic, so a failure is ignored.
    void hide(const std::string& path) override {
        const std::wstring w = base::wide(path);
        const DWORD a = ::GetFileAttributesW(w.c_str());
        if (a != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(w.c_str(), a | FILE_ATTRIBUTE_HIDDEN);
    }
    // Files are flushed one by one as they are closed; NTFS logs its metadata in order, so the
    // renames need no flush of their own before a later one is relied on.
    void sync_all(const std::string&) override {}
    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    std::unique_ptr<FileLock> lock_file(const std::string& path) override {
        return std::make_unique<FileLock>(path);
    }
    // %LOCALAPPDATA% is the user's own: only a reparse point on the way from `base` down could
    // lead the updater's files elsewhere.
    bool private_folder(const std::string& base, const std::string& folder, bool make) override {
        // The folders above base that are missing (a profile's new AppData\Local, a test's home).
        if (make && ::GetFileAttributesW(base::wide(base).c_str()) == INVALID_FILE_ATTRIBUTES)
            for (std::size_t at = base.find_first_of("\\/", 3); at != std::string::npos;
                 at = base.find_first_of("\\/", at + 1))
                ::CreateDirectoryW(base::wide(base.substr(0, at)).c_str(), nullptr);
        // `base` comes first because CreateDirectoryW makes one level only, and `folder` is
        // expected inside it. With `make` unset a missing folder gives false, but a link or a file
        // in either name throws in both modes.
        for (const std::string& path : {base, folder}) {
            const DWORD a = ::GetFileAttributesW(base::wide(path).c_str());
            if (a == INVALID_FILE_ATTRIBUTES) {
                if (!make) return false;
                if (!::CreateDirectoryW(base::wide(path).c_str(), nullptr))
                    fail_system("Verzeichnis \"" + path + "\" kann nicht erstellt werden", ::GetLastError());
                continue;
            }
            if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
                fail_system("\"" + path + "\" ist ein Verweis", ERROR_CANT_ACCESS_FILE);
            if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0)
                fail_system("\"" + path + "\" ist kein Ordner", ERROR_DIRECTORY);
        }
        return true;
    }
    // No security attributes are passed, so the file inherits the access rules of its folder; its
    // privacy rests on that folder.
    std::unique_ptr<WritableFile> create_private_file(const std::string& path) override {
        return create_file(path, false, "");
    }
};

} // namespace

// Built on the first call and shared by all callers from then on; the default file system of an
// Installation.
FileSystem& system_file_system() {
    static Win32FileSystem instance;
    return instance;
}

char separator() {
    return '\\';
}

// Makes Installation::lock() ask drive_exists() before it creates anything.
bool has_drive_designators() {
    return true;
}

bool names_ignore_case() {
    return true;
}

// Works on the text alone: a relative path is completed from the current directory and . and ..
// are resolved, whether or not the path exists.
std::string full_path(const std::string& path) {
    const std::wstring w = base::wide(path);
    // The first call returns the size with the terminating null, the second the length without it:
    // for C:\App 7, then 6, to which the string is cut.
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) fail_system("Der Pfad \"" + path + "\" kann nicht vervollständigt werden", ::GetLastError());
    std::wstring out(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
    if (n == 0) fail_system("Der Pfad \"" + path + "\" kann nicht vervollständigt werden", ::GetLastError());
    out.resize(n);
    return base::narrow(out);
}

// Expects a full path. A network name such as \\server\share has a backslash where the colon
// should be and gives false, as does a letter with no drive behind it.
bool drive_exists(const std::string& full) {
    if (full.size() < 2 || full[1] != ':') return false;
    const char letter = full[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
    wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
    return ::GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR;
}

// The open handle is the lock, not the file's existence: OPEN_ALWAYS takes a file left by an
// earlier run just as well, and the system closes the handle of a process that dies, so no stale
// lock remains.
FileLock::FileLock(const std::string& path) {
    // Opened without sharing: a second updater's open fails with a sharing violation.
    // A reparse point planted in the lock's name is opened as itself, never followed: nothing is
    // created where it leads.
    HANDLE h = ::CreateFileW(base::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Only this error means that somebody holds the lock; any other is a fault in creating the
        // file and must not be reported as a running update.
        if (error == ERROR_SHARING_VIOLATION)
            throw LockHeld("Ein anderes Update läuft bereits", base::FailureKind::locked);
        fail_system("Die Sperrdatei \"" + path + "\" kann nicht angelegt werden", error);
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

// Closing the handle frees the lock; the file itself stays for the next run. The value -1 is
// INVALID_HANDLE_VALUE as an integer.
FileLock::~FileLock() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

} // namespace kolbrin::install
