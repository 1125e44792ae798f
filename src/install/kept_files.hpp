// Portable code only: the small files the updater keeps from one run to the next in a folder of
// its own (the versions that did not start, the release statement accepted last, this
// installation's rollout identifier). They are trusted no more than anything else on the disk:
// each is read bounded, and one that cannot be read (a link, one too large) reads as none. Each
// is replaced whole: written beside itself, made durable, renamed over the old one, so that an
// interruption leaves the old text or the new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/file_system.hpp"
#include "install/names.hpp"

namespace kolbrin::install {

class KeptFiles {
public:
    // `folder`: full, without a trailing separator; it must exist before the first write.
    // `private_files`: each is written for this user alone (a folder of the user's own).
    KeptFiles(FileSystem& fs, std::string folder, bool private_files = false)
        : fs_(fs), folder_(std::move(folder)), private_(private_files) {}
    const std::string& folder() const { return folder_; }
    std::string path(std::string_view name) const;

    // The text of the file `name`, at most `limit` bytes; nullopt where there is none, or it is no
    // plain file, holds more, or cannot be read.
    std::optional<std::string> read(std::string_view name, std::uint64_t limit);
    // The same, telling apart a name under which nothing stands (`present` false) from one that
    // holds what cannot be read as a plain file within `limit` (a folder, a link, a pipe, too much).
    struct Found {
        bool present = false;
        std::optional<std::string> text;
    };
    Found find(std::string_view name, std::uint64_t limit);
    // `text` as the whole of the file `name`, durably. Throws base::Failure (SystemFailure).
    void write(std::string_view name, std::string_view text);
    // A mark: the file `name` made anew, empty, its existence all it says (no temporary beside it:
    // a crash leaves the mark or none). Throws SystemFailure.
    void mark(std::string_view name);
    // The file `name` gone, where there is one (a link as the link). Throws SystemFailure.
    void remove(std::string_view name);

    // The version texts listed one a line in the file `name` (a list that cannot be read counts
    // as empty), and the list written anew.
    std::vector<std::string> versions(std::string_view name);
    void write_versions(std::string_view name, const std::vector<std::string>& versions);
    // The version texts whose release did not start and was undone, never offered again: the list
    // "undone".
    std::vector<std::string> undone() { return versions(names::undone); }
    void remember_undone(std::string_view version);

private:
    FileSystem& fs_;
    std::string folder_;
    bool private_ = false;
};

} // namespace kolbrin::install
