// Portable code only: the record of the installed release, kept in the updater's folder as
//
//   KOLBRIN-UPDATE-RECORD 2
//   version <the release's version text, to the end of the line>
//   file <size> <x or -> <SHA-256, 64 hex digits> <path>     one line for each file of the release
//   gone <size> <SHA-256> <path>   a file an earlier release dropped that could not be removed yet
//                                  (another program held it): it goes at a later update, on the
//                                  same terms as any dropped file
//   end
//
// A record without "gone" lines is written as format 1 (the same without them), which every
// updater reads.
// Paths are relative to the installation, components separated by "/". The record is written by
// the updater, but read as outside input: a record that breaks any rule does not parse, and is
// then only ignored (an installation without a record removes nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "install/names.hpp"

namespace kolbrin::install {

struct Record {
    struct File {
        std::string path;
        std::uint64_t size = 0;
        bool executable = false;
        base::Sha256Digest hash{};
        bool operator==(const File&) const = default;
    };
    std::string version;
    std::vector<File> files;
    std::vector<File> gone; // still to remove; `executable` is not kept
    bool operator==(const Record&) const = default;
};

// The record's name in the updater's folder.
inline constexpr const char* record_name = names::record;
inline constexpr std::string_view record_header = "KOLBRIN-UPDATE-RECORD 1";
inline constexpr std::string_view record_header_with_gone = "KOLBRIN-UPDATE-RECORD 2";
// A record larger than this is not read: beyond any release's list of files.
inline constexpr std::uint64_t max_record_size = 64 << 20;

std::string format_record(const Record& record);
// nullopt for anything but a whole record (of either format) whose paths keep the rule of the
// updater's texts (zip::is_release_path) and come once each among the files and once each among
// the gone lines (as NTFS compares names), whose numbers have no leading zero, and whose version
// text is one line; `error` (where given) gets the line and the reason then.
std::optional<Record> parse_record(std::string_view text, base::ParseError* error = nullptr);

} // namespace kolbrin::install
