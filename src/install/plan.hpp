// Portable code only: the plan of an installation. Where each file of a release goes, with every
// check that can refuse the release before anything is written: names as Windows reads them, the
// folder reserved to the updater, lengths, and what stands in the installation now (a file where
// a folder goes and the reverse, other names of the same file, links leading out, other volumes),
// and what of the installed release goes. Nothing here changes the disk; the free space is the
// preparation's to check, with what it writes besides the files.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "install/file_system.hpp"
#include "install/names.hpp"
#include "install/record.hpp"
#include "install/release.hpp"
#include "zip/names.hpp"

namespace kolbrin::install {

// The updater's own folder in the installation, which no entry may name in any spelling.
inline constexpr const char* work_folder_name = names::work_folder;

// The key two paths of the installation share exactly when they name the same file on this
// platform: NTFS's (zip::name_key) where names ignore case, the exact text elsewhere.
std::u16string path_key(std::string_view path);

// One file the update puts in place.
struct PlannedFile {
    std::string path;      // relative to the installation, its components separated by "/"
    std::size_t entry = 0; // the release entry whose content it gets: the last one of its name
    // Where names ignore case: the path of the installed file it replaces, where that is spelled
    // otherwise (the undo gives the name back); empty otherwise.
    std::string was;
};

// An installed file that goes in the commit, as the preparation found it: it is moved aside only
// while it is that very file, and comes back after the commit point where its contents changed
// meanwhile (the main program may have written it as it closed).
struct Removal {
    std::string path; // as it stands in the installation
    std::uint64_t size = 0;
    base::Sha256Digest hash{};
    FileId id;
};

// A folder whose name changes in case only, where names ignore case: renamed in the commit.
struct Recase {
    std::string from, to;
};

struct Plan {
    std::vector<std::string> directories; // the folders to create, outermost first
    std::vector<PlannedFile> files;       // to stage and put in place, in the order of their entries
    std::vector<std::size_t> kept;        // the entries of files kept as they are installed
    // What stands in the way of the release and is the installed release's own, unchanged: a file
    // where the release has a folder, the files in a folder where it has a file (moved aside
    // first), and those folders (removed then, deepest first).
    std::vector<Removal> cleared;
    std::vector<std::string> removed_folders;
    std::vector<Recase> recased; // outermost first
    // Of the files the installed release has and this one has not (by the record, its files still
    // to remove, and what a verified manifest drops): the ones to remove, as installed; the ones
    // changed since, which stay; the ones left where they are because they lie behind a link or on
    // another volume.
    std::vector<Removal> removals;
    std::vector<std::string> changed;
    std::vector<std::string> unreachable;
    // The folders the removals may leave empty, deepest first: the folders of removed files and
    // their parents, as far as the release names none of them.
    std::vector<std::string> emptied;
};

// The plan of installing `release` into `target` (full, with its trailing separator) as it stands
// on `fs`, over the release `installed` records (none: only what the release itself drops goes).
// Throws base::Failure (kind archive_damaged for the release's own faults, file_system where the
// installation cannot take it, installation_refused for something of the user's in the way) with
// the first fault found, in the order of the entries.
Plan plan_installation(const Release& release, const std::string& target, FileSystem& fs,
                       const Record* installed);

// The rules of plan_installation that concern the names alone, with no installation looked at:
// for the publisher, who checks a release before anyone installs it. Returns the files (and
// folders) it makes.
Plan plan_entries(const Release& release);

// `relative` ("/"-separated) below `target` (full, with its trailing separator), in the
// platform's separators.
std::string destination_path(const std::string& target, std::string_view relative);

} // namespace kolbrin::install
