// Portable code only: the plan of a commit as it is kept on disk.
//
//   KOLBRIN-UPDATE-JOURNAL 1
//   directory <path>          a directory the commit creates, outermost first
//   file <k> <path>           staged file k goes to <path>, in the order of the commit
//   end
//
// Paths are relative to the installation, their components separated by "/"; a name holds no
// line break (the archive check refuses control characters). A journal without its "end" line,
// or of another format version, does not parse.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::install {

struct Journal {
    struct File {
        std::size_t k = 0;
        std::string path;
        bool executable = false; // not kept on disk: only the preparation needs it
        std::size_t entry = 0;   // likewise: the archive entry staged as k
    };
    std::vector<std::string> directories;
    std::vector<File> files;
};

inline constexpr std::string_view journal_header = "KOLBRIN-UPDATE-JOURNAL 1";

std::string format_journal(const Journal& journal);
std::optional<Journal> parse_journal(std::string_view text);

} // namespace kolbrin::install
