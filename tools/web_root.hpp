// The update server's web root as the publisher writes it (Linux): every file through a new file
// synced and renamed into place, so that an interruption leaves the old file or the new one; the
// releases published there; and a published file read without holding it in memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "update/version.hpp"

namespace kolbrin::tools {

// The whole file; throws Error.
std::string read_file(const std::string& path);

// `bytes` in place of `path`, durably: into a new file beside it, synced, renamed over it, and the
// folder synced. Throws Error.
void write_file_atomically(const std::string& path, std::string_view bytes);

// A file mapped read-only, for as long as the object lives: its pages come from the page cache as
// they are read, so that a published archive is never copied whole into memory.
class MappedFile {
public:
    explicit MappedFile(const std::string& path); // throws Error
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::span<const char> bytes() const { return {data_, size_}; }
    // Gives back the pages read so far; they are read again when they are needed.
    void release_pages() const;

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

// A release published under the web root: kb/<text>/update.zip.
struct Published {
    std::string text;
    update::VersionNumber number;
    std::filesystem::path archive;
};

// The releases under `root` below `version` by the updater's comparison, highest first: the
// folders of kb/ with an update.zip whose names are version texts the updater reads and that stand
// in a URL as they are. Throws Error when kb/ cannot be read.
std::vector<Published> releases_below(const std::filesystem::path& root, const update::VersionNumber& version,
                                      const std::string& version_text);

} // namespace kolbrin::tools
