// Portable code only: the plan of an installation. Where each entry of an archive goes, with
// every check that can refuse the archive before anything is written: names as Windows reads
// them, the folder reserved to the updater, lengths, and what stands in the installation now
// (files where folders go and the reverse, other names of the same file, links leading out,
// other volumes). Nothing here changes the disk; the free space is the preparation's to check,
// with what it writes besides the files.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "install/file_system.hpp"
#include "install/record.hpp"
#include "zip/archive_check.hpp"

namespace kolbrin::install {

// The updater's own folder in the installation, which no entry may name in any spelling.
inline constexpr const char* work_folder_name = ".kolbrin-update";

// One file the update puts in place.
struct PlannedFile {
    std::string path;      // relative to the installation, its components separated by "/"
    std::size_t entry = 0; // the archive entry whose content it gets: the last one of its name
    bool executable = false;
};

struct Plan {
    std::vector<std::string> directories; // the folders to create, outermost first
    std::vector<PlannedFile> files;       // in the order of their first entries
    // Of the files the installed release has and this one has not (by the record): the ones to
    // remove, as installed; the ones the user changed since, which stay; the ones left where
    // they are because their folder leads out of the installation or another volume.
    std::vector<std::string> removals;
    std::vector<std::string> changed;
    std::vector<std::string> unreachable;
    // The folders the removals may leave empty, deepest first: the folders of removed files and
    // their parents, as far as the release names none of them.
    std::vector<std::string> emptied;
    // Every folder the release names, as NTFS compares names.
    std::set<std::u16string> folders;
};

// The plan of installing the archive of `layout` into `target` (full, with its trailing
// separator) as it stands on `fs`, over the release `installed` records (none: nothing is
// removed). Throws base::Failure (kind archive_damaged for the archive's own faults, file_system
// where the installation cannot take it) with the first fault found, in the order of the entries.
Plan plan_installation(const zip::ArchiveLayout& layout, const std::string& target, FileSystem& fs,
                       const Record* installed = nullptr);

// The rules of plan_installation that concern the names alone, with no installation looked at:
// for the publisher, who checks an archive before anyone installs it.
void check_entry_names(const zip::ArchiveLayout& layout);
// The same, returning the files (and folders) the archive makes: for the publisher, who reads a
// published release back.
Plan plan_entries(const zip::ArchiveLayout& layout);

// `relative` ("/"-separated) below `target` (full, with its trailing separator), in the
// platform's separators.
std::string destination_path(const std::string& target, std::string_view relative);

} // namespace kolbrin::install
