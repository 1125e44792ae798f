// Portable code only.
#include "install/journal.hpp"

#include <charconv>
#include <set>

#include "base/text.hpp"
#include "install/plan.hpp"
#include "zip/names.hpp"

namespace kolbrin::install {

std::string format_journal(const Journal& journal) {
    std::string out = std::string(journal_header) + "\n";
    for (const auto& d : journal.directories)
        out += "directory " + d + "\n";
    for (const auto& f : journal.files)
        out += "file " + std::to_string(f.k) + " " + f.path + "\n";
    for (const auto& f : journal.removals)
        out += "remove " + std::to_string(f.k) + " " + f.path + "\n";
    if (journal.record) out += "record " + std::to_string(*journal.record) + "\n";
    for (const auto& e : journal.emptied)
        out += "emptied " + e + "\n";
    return out + "end\n";
}

namespace {

// A path the installation may hold: the rules of archive names, and never the updater's own
// folder, in any spelling.
bool is_installation_path(std::string_view path) {
    static const std::u16string reserved = zip::name_key(work_folder_name);
    return zip::is_plain_relative_path(path) && zip::name_key(path.substr(0, path.find('/'))) != reserved;
}

} // namespace

std::optional<Journal> parse_journal(std::string_view text) {
    Journal journal;
    std::set<std::size_t> numbers;
    std::set<std::u16string> paths; // as NTFS compares names
    bool header = false, end = false;
    while (!text.empty()) {
        std::string_view line;
        if (!base::take_line(text, line) || end) return std::nullopt; // cut off, or past "end"
        if (!header) {
            if (line != journal_header) return std::nullopt;
            header = true;
        } else if (line == "end") {
            end = true;
        } else if (line.starts_with("directory ")) {
            const std::string_view path = line.substr(10);
            if (!is_installation_path(path) || !paths.insert(zip::name_key(path)).second) return std::nullopt;
            journal.directories.emplace_back(path);
        } else if (line.starts_with("file ") || line.starts_with("remove ")) {
            const bool removal = line.starts_with("remove ");
            const std::string_view rest = line.substr(removal ? 7 : 5);
            Journal::File f;
            const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), f.k);
            if (ec != std::errc() || p == rest.data() + rest.size() || *p != ' ' ||
                p + 1 == rest.data() + rest.size())
                return std::nullopt;
            f.path = std::string(p + 1, rest.data() + rest.size());
            if (!is_installation_path(f.path) || !paths.insert(zip::name_key(f.path)).second ||
                !numbers.insert(f.k).second)
                return std::nullopt;
            (removal ? journal.removals : journal.files).push_back(std::move(f));
        } else if (line.starts_with("emptied ")) {
            const std::string_view path = line.substr(8);
            if (!is_installation_path(path)) return std::nullopt;
            journal.emptied.emplace_back(path);
        } else if (line.starts_with("record ") && !journal.record) {
            const std::string_view rest = line.substr(7);
            std::size_t k = 0;
            const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), k);
            if (ec != std::errc() || p != rest.data() + rest.size() || !numbers.insert(k).second) return std::nullopt;
            journal.record = k;
        } else {
            return std::nullopt;
        }
    }
    if (!end) return std::nullopt;
    return journal;
}

} // namespace kolbrin::install
