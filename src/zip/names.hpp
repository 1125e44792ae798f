// Portable code only: the rules on the names of what an archive installs, as Windows reads them.
// They hold on every platform, so that one archive installs alike everywhere. Every check of a
// name is here: the archive check applies the entry rules, the installation's plan the rules on
// components and folders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::zip {

// Paths of this many UTF-16 units or more are refused: Windows cannot open them by their plain
// names.
inline constexpr std::size_t max_path_units = 260;

// Control characters, quotation mark, less-than, greater-than and vertical bar.
bool has_forbidden_character(std::string_view text);

// The components of an entry name: "/" and "\" separate them, empty ones and "." are dropped,
// ".." takes back the one before. Refuses (throws base::Failure, kind archive_damaged) a name
// with a forbidden character ("Ungültige Zeichen im Pfad"), and one that begins with a separator
// or a drive designator or climbs out of the target with "..".
std::vector<std::string> entry_components(std::string_view name);

// One UTF-16 unit upper-cased by the simple mapping of the table NTFS compares names with.
char16_t upper_case_unit(char16_t c);

// The key two names share exactly when NTFS takes them for the same name: the UTF-16 units of
// the text, each upper-cased.
std::u16string name_key(std::string_view utf8);

// Refuses (throws base::Failure, kind archive_damaged) a path whose components Windows would not
// store as they stand: a component ending in a dot or a blank, one holding ":", "*" or "?", or
// one of the reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM and LPT with the
// superscript digits 1-3, in any case, with or without an extension). `entry_name` is what the message
// quotes.
void check_windows_names(const std::vector<std::string>& components, const std::string& entry_name);

// The checks the original extraction made of the folder an entry goes to, in its order and with
// its messages: `full` is the folder made absolute, with its trailing separator. Refuses (throws
// base::Failure, kind archive_damaged) one of max_path_units or more, one with a ":" anywhere
// but in a drive designator at its start (where the platform has `drive_designators`), a
// forbidden character, or a blank name.
void check_directory_path(std::string_view full, bool drive_designators);

// Refuses ("Der angegebene Pfad ist zu lang") a full path of max_path_units or more.
void check_path_length(std::string_view full);

// Whether `path` is a relative path as the installation records what it installed, with the
// rules of archive names: components separated by "/", none empty, "." or "..", no "\\", no
// forbidden character, none that Windows would not store as it stands (check_windows_names).
bool is_plain_relative_path(std::string_view path);

// The updater's own folder in an installation, which no path of a release may name in any
// spelling.
inline constexpr std::string_view updater_folder_name = ".kolbrin-update";
// The one rule on the paths in the updater's own texts (a journal, a record, a manifest): those of
// archive names (is_plain_relative_path), and never the updater's own folder.
bool is_release_path(std::string_view path);

} // namespace kolbrin::zip
