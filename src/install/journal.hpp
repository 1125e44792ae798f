// Portable code only: what a commit does, as it is kept on disk for the undo, and nothing else.
// Each kind of operation has a line of its own, so that a new kind is a new keyword.
//
//   KOLBRIN-UPDATE-JOURNAL 1
//   directory <path>          a directory the commit creates, outermost first
//   file <k> <path>           staged file k goes to <path>, in the order of the commit
//   remove <k> <path>         the file at <path> moves aside as backup k, nothing in its place
//   record <k>                staged file k becomes the record of the installed release
//   emptied <path>            a folder the removals may leave empty, to go after the commit point
//                             if it is empty then (deepest first)
//   end
//
// Paths are relative to the installation, their components separated by "/"; a name holds no
// line break (the archive check refuses control characters). A journal without its "end" line,
// or of another format version, does not parse; nor does one whose paths break the rules of
// archive names, name the updater's own folder, or come twice, or whose numbers come twice: a
// journal on disk is outside input like any other.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::install {

struct Journal {
    // Staged file k goes to `path`; a file that stood there moves to backup k first.
    struct File {
        std::size_t k = 0;
        std::string path;
        bool operator==(const File&) const = default;
    };
    std::vector<std::string> directories;
    std::vector<File> files;
    std::vector<File> removals; // what the release no longer has, moved aside as backup k
    std::optional<std::size_t> record;
    std::vector<std::string> emptied;
};

inline constexpr std::string_view journal_header = "KOLBRIN-UPDATE-JOURNAL 1";

std::string format_journal(const Journal& journal);
std::optional<Journal> parse_journal(std::string_view text);

} // namespace kolbrin::install
