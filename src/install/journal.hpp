// Portable code only: what a commit does, as it is kept on disk for the undo, and nothing else.
// Each kind of operation has a line of its own, so that a new kind is a new keyword. The lines
// come in the order of the commit; the undo goes through them backwards.
//
//   KOLBRIN-UPDATE-JOURNAL 2
//   clear <k> <size> <sha> <path>  an installed file in the way of the release (a folder of the
//                                  release where it stands, or a file where its folder stands)
//                                  moves aside as backup k, while it is as the preparation found it
//   rmdir <path>                   a folder of the installed release that a file of the release
//                                  replaces, removed once cleared, deepest first
//   recase <from>\t<to>            a folder whose name changes in case only (where names ignore
//                                  case) is renamed
//   directory <path>               a directory the commit creates, outermost first
//   file <k> <path>[\t<was>]       staged file k goes to <path>; a file that stood there moves to
//                                  backup k first, and comes back as <was> (the name it had, where
//                                  it differed in case)
//   remove <k> <size> <sha> <path> the file at <path> moves aside as backup k, nothing in its place,
//                                  while it is as the preparation found it
//   record <k>                     staged file k becomes the record of the installed release
//   emptied <path>                 a folder the removals may leave empty, to go after the commit
//                                  point if it is empty then (deepest first)
//   end
//
// Format 1, which an earlier updater may have left, has only the directory, file (without <was>),
// remove (without size and hash), record and emptied lines, and is still read. Paths are relative
// to the installation, their components separated by "/"; a name holds no line break or tab (the
// archive check refuses control characters). A journal without its "end" line, or of another
// format version, does not parse; nor does one whose paths break the rules of archive names, name
// the updater's own folder, or come twice, or whose numbers come twice: a journal on disk is
// outside input like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"

namespace kolbrin::install {

struct Journal {
    // Staged file k goes to `path`; a file that stood there moves to backup k first, and comes
    // back under `was` where that is not empty.
    struct File {
        std::size_t k = 0;
        std::string path;
        std::string was;
        bool operator==(const File&) const = default;
    };
    // An installed file that moves aside as backup k with nothing in its place, when it still is
    // what the preparation checked (format 1 does not say).
    struct Removal {
        std::size_t k = 0;
        std::string path;
        std::optional<std::uint64_t> size;
        base::Sha256Digest hash{};
        bool operator==(const Removal&) const = default;
    };
    struct Recase {
        std::string from, to;
        bool operator==(const Recase&) const = default;
    };
    std::vector<Removal> cleared;
    std::vector<std::string> removed_folders;
    std::vector<Recase> recased;
    std::vector<std::string> directories;
    std::vector<File> files;
    std::vector<Removal> removals;
    std::optional<std::size_t> record;
    std::vector<std::string> emptied;
    bool operator==(const Journal&) const = default;
};

inline constexpr std::string_view journal_header_1 = "KOLBRIN-UPDATE-JOURNAL 1";
inline constexpr std::string_view journal_header = "KOLBRIN-UPDATE-JOURNAL 2";
// A journal larger than this is not read: beyond any release's list of files.
inline constexpr std::uint64_t max_journal_size = 64 << 20;

std::string format_journal(const Journal& journal);
// nullopt for anything but a whole journal as above; `error` (where given) gets the line and the
// reason then.
std::optional<Journal> parse_journal(std::string_view text, base::ParseError* error = nullptr);

} // namespace kolbrin::install
