// Portable code only.
#include "zip/names.hpp"

#include <algorithm>
#include <array>

#include "base/failure.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "zip/upcase_table.hpp"

namespace kolbrin::zip {
namespace {

// Windows also takes COM and LPT with the superscript digits one to three (U+00B9, U+00B2,
// U+00B3) for devices.
constexpr std::array<std::string_view, 28> reserved_device_names = {
    "CON",  "PRN",       "AUX",       "NUL",       "COM1",      "COM2",      "COM3",
    "COM4", "COM5",      "COM6",      "COM7",      "COM8",      "COM9",      "LPT1",
    "LPT2", "LPT3",      "LPT4",      "LPT5",      "LPT6",      "LPT7",      "LPT8",
    "LPT9", "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3",
};

// Windows reads "con.txt" and "CON .log" as the device too: the part before the first dot,
// trailing blanks dropped, decides.
bool is_reserved_device_name(std::string_view component) {
    // Without a dot, find gives npos and substr keeps the whole component; a name such as ".txt"
    // leaves an empty stem, which matches no device.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    return std::any_of(reserved_device_names.begin(), reserved_device_names.end(),
                       [&](std::string_view name) { return base::equals_ignoring_case(stem, name); });
}

[[noreturn]] void refuse(std::string message) {
    throw base::Failure(std::move(message), base::FailureKind::archive_damaged);
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

bool has_forbidden_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
        // and count as control characters.
        return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '<' || c == '>' || c == '|';
    });
}

std::vector<std::string> entry_components(std::string_view name) {
    if (!name.empty() && has_forbidden_character(name)) refuse("Ungültige Zeichen im Pfad");
    // Absolute names, drive designators and names that climb out of the target are refused.
    const bool unsafe_start = !name.empty() && is_separator(name[0]);
    // Any first byte before the colon counts, so "C:x" is refused although it has no separator.
    const bool drive = name.size() >= 2 && name[1] == ':';
    bool escapes = false;
    std::vector<std::string> components = base::resolve_components(name, "/\\", &escapes);
    if (unsafe_start || drive || escapes)
        refuse("Der Pfad " + base::quoted(name) + " führt aus dem Zielverzeichnis hinaus");
    return components;
}

// The search relies on the runs being sorted by `first` and not overlapping: the last run that
// starts at or before c is then the only one that can hold it.
char16_t upper_case_unit(char16_t c) {
    const UpcaseRun* end = upcase_runs + upcase_run_count;
    const UpcaseRun* run =
        std::upper_bound(upcase_runs, end, c, [](char16_t v, const UpcaseRun& r) { return v < r.first; });
    if (run == upcase_runs) return c;
    --run;
    // In a run from 0x101 to 0x12F with step 2 and delta -1, 0x103 becomes 0x102, while 0x102 lies
    // off the step and stays as it is.
    if (c > run->last || (c - run->first) % run->step != 0) return c;
    return static_cast<char16_t>(c + run->delta);
}

// Names that differ only in case get equal keys; mapping unit by unit keeps the key's length.
std::u16string name_key(std::string_view utf8) {
    std::u16string key = base::utf8_to_utf16(utf8);
    for (char16_t& c : key)
        c = upper_case_unit(c);
    return key;
}

void check_windows_names(const std::vector<std::string>& components, const std::string& entry_name) {
    for (const std::string& c : components) {
        // Windows drops trailing dots and blanks, so "a.txt." would land on "a.txt". back() needs
        // the test for empty first.
        const bool bad_end = !c.empty() && (c.back() == '.' || c.back() == ' ');
        // On NTFS a colon would name an alternate data stream; the other two are wildcards.
        const bool bad_character = c.find_first_of(":*?") != std::string::npos;
        if (bad_end || bad_character || is_reserved_device_name(c))
            refuse("Der Name \"" + entry_name + "\" ist unter Windows nicht zulässig");
    }
}

bool is_plain_relative_path(std::string_view path) {
    if (path.empty() || has_forbidden_character(path) || path.find('\\') != std::string_view::npos)
        return false;
    std::vector<std::string> components;
    // `<=` gives a trailing slash its empty last part: for "a/" the second round starts at 2, the
    // size, and returns false.
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(at, slash - at);
        if (part.empty() || part == "." || part == "..") return false;
        components.emplace_back(part);
        at = slash + 1;
    }
    try {
        check_windows_names(components, std::string(path));
    } catch (const base::Failure&) {
        return false;
    }
    return true;
}

bool is_release_path(std::string_view path) {
    static const std::u16string reserved = name_key(updater_folder_name);
    // Only the first component is compared, in any case; the same name deeper in the path is
    // accepted.
    return is_plain_relative_path(path) && name_key(path.substr(0, path.find('/'))) != reserved;
}

void check_path_length(std::string_view full) {
    // The longest path accepted has max_path_units - 1 UTF-16 units; a character outside the basic
    // plane counts as two.
    if (base::utf16_length(full) >= max_path_units) refuse("Der angegebene Pfad ist zu lang");
}

void check_directory_path(std::string_view full, bool drive_designators) {
    check_path_length(full);
    // With designators allowed, the search in "C:\a:b" starts at 2 and still finds the second
    // colon.
    const std::size_t drive_length = drive_designators && full.size() >= 2 && full[1] == ':' ? 2 : 0;
    if (full.find(':', drive_length) != std::string_view::npos)
        refuse("Das Pfadformat wird nicht unterstützt");
    // An empty path is refused here too, as it has no character other than a blank.
    if (has_forbidden_character(full) || full.find_first_not_of(' ') == std::string_view::npos)
        refuse("Ungültige Zeichen im Pfad");
}

} // namespace kolbrin::zip
