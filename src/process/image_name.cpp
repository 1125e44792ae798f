// Portable code only: the one matching rule for image names on every platform.
#include "process/stop_main_program.hpp"

namespace kolbrin::process {
namespace {

// Compares a process entry with an image name, first by the entry's file name and then whole,
// folding only ASCII letters so that the result does not depend on a locale.
char16_t upper_ascii(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

bool equal_upper_ascii(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
    return true;
}

} // namespace

bool image_name_matches(std::u16string_view entry, std::u16string_view image_name) {
    // In "C:\Dir\App.exe" the last separator is at 6, leaving "App.exe", which matches "app.exe".
    std::size_t separator = entry.find_last_of(u"\\:");
    std::u16string_view file_name =
        separator == std::u16string_view::npos ? entry : entry.substr(separator + 1);
    return equal_upper_ascii(file_name, image_name) || equal_upper_ascii(entry, image_name);
}

} // namespace kolbrin::process
