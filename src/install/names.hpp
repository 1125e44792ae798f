// Portable code only: names as Windows reads them. The rules hold on every platform, so that one
// archive installs alike everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::install {

// One UTF-16 unit upper-cased by the simple mapping of the table NTFS compares names with.
char16_t upper_case_unit(char16_t c);

// The key two names share exactly when NTFS takes them for the same name: the UTF-16 units of
// the text, each upper-cased.
std::u16string name_key(std::string_view utf8);

// Refuses (throws base::Failure, kind archive_damaged) a path whose components Windows would not
// store as they stand: a component ending in a dot or a blank, one holding ":", "*" or "?", or
// one of the reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case, with or
// without an extension). `entry_name` is what the message quotes.
void check_windows_names(const std::vector<std::string>& components, const std::string& entry_name);

} // namespace kolbrin::install
