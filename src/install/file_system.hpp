// Portable interface to the file system operations of the extraction (file_output_posix.cpp,
// file_output_win32.cpp). Paths are UTF-8; errors are the system's numbers and texts.
#pragma once

#include <string>

namespace kolbrin::install::files {

// The separator paths are formed with: "\" on Windows, "/" elsewhere.
char separator();

// Whether paths begin with a drive designator ("C:") on this platform.
bool has_drive_designators();

// `path` made absolute, with its "." and ".." components resolved. On failure returns false
// and sets `error`.
bool full_path(const std::string& path, std::string& result, int& error);

// For a full path: whether its drive designator names a drive that exists.
bool drive_exists(const std::string& full);

bool is_directory(const std::string& path);
bool exists(const std::string& path);
bool create_directory(const std::string& path);
void remove_directory(const std::string& path) noexcept; // only an empty one
void remove_file(const std::string& path) noexcept;

// The system's text for an error number, without a trailing line break.
std::string error_text(int error);

// A new file that nobody else may open while it is written. `executable` asks for the execute
// permissions where the platform has them; when `replaces` names an existing file, the new one
// takes over its permissions instead.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // False with `error` set when the file cannot be created.
    bool create(const std::string& path, bool executable, const std::string& replaces, int& error);
    bool write(const char* data, std::size_t size, int& error);
    bool close(int& error);

private:
    std::intptr_t handle_ = -1;
};

// Whether `destination` could be replaced now (an existing file that another process holds
// open cannot be on Windows).
bool can_replace(const std::string& destination, int& error);

// Moves `staged` over `destination`, replacing it.
bool replace_file(const std::string& staged, const std::string& destination, int& error);

} // namespace kolbrin::install::files
