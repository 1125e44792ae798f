// Portable code only: the record of the installed release, kept in the updater's folder as
//
//   KOLBRIN-UPDATE-RECORD 1
//   version <the release's version text, to the end of the line>
//   file <size> <x or -> <SHA-256, 64 hex digits> <path>     one line for each file of the release
//   end
//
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
    bool operator==(const Record&) const = default;
};

// The record's name in the updater's folder.
inline constexpr const char* record_name = "installed";
inline constexpr std::string_view record_header = "KOLBRIN-UPDATE-RECORD 1";

std::string format_record(const Record& record);
// nullopt for anything but a whole record whose paths keep the rules of archive names, name the
// updater's own folder in no spelling, and come once each (as NTFS compares names), and whose
// version text is one line.
std::optional<Record> parse_record(std::string_view text);

} // namespace kolbrin::install
