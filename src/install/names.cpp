// Portable code only.
#include "install/names.hpp"

#include <algorithm>
#include <array>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "install/upcase_table.hpp"

namespace kolbrin::install {
namespace {

// Folds names to comparison keys and refuses names that Windows would not take as written.
// name_key converts UTF-8 to UTF-16 and passes each unit through upper_case_unit, which searches
// the runs of the upcase table; that search needs the runs sorted by their first unit.
// check_windows_names works on single components and throws at the first bad one, using
// is_reserved_device_name for the list here.
constexpr std::array<std::string_view, 22> reserved_device_names = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// Windows reads "con.txt" and "CON .log" as the device too: the part before the first dot,
// trailing blanks dropped, decides.
bool is_reserved_device_name(std::string_view component) {
    // Without a dot, find gives npos and the whole component is the stem. ".con" has an empty stem
    // and is not reserved.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    return std::any_of(reserved_device_names.begin(), reserved_device_names.end(),
                       [&](std::string_view name) { return base::equals_ignoring_case(stem, name); });
}

} // namespace

char16_t upper_case_unit(char16_t c) {
    const UpcaseRun* end = upcase_runs + upcase_run_count;
    // Finds the first run that begins after `c`; the run before it is the only one that can hold
    // `c`.
    const UpcaseRun* run =
        std::upper_bound(upcase_runs, end, c, [](char16_t v, const UpcaseRun& r) { return v < r.first; });
    if (run == upcase_runs) return c;
    --run;
    // A run may cover only every step-th unit: with first 100, last 110 and step 2, 104 is mapped
    // and 105 comes back unchanged.
    if (c > run->last || (c - run->first) % run->step != 0) return c;
    return static_cast<char16_t>(c + run->delta);
}

std::u16string name_key(std::string_view utf8) {
    std::u16string key = base::utf8_to_utf16(utf8);
    for (char16_t& c : key)
        c = upper_case_unit(c);
    return key;
}

void check_windows_names(const std::vector<std::string>& components, const std::string& entry_name) {
    for (const std::string& c : components) {
        // The test for empty must come first, as back() on an empty string is undefined.
        const bool bad_end = !c.empty() && (c.back() == '.' || c.back() == ' ');
        const bool bad_character = c.find_first_of(":*?") != std::string::npos;
        if (bad_end || bad_character || is_reserved_device_name(c))
            throw base::Failure("Der Name \"" + entry_name + "\" ist unter Windows nicht zulässig",
                                base::FailureKind::archive_damaged);
    }
}

} // namespace kolbrin::install
