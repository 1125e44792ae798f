// Portable code only.
#include "install/record.hpp"

#include <charconv>
#include <set>

#include "base/text.hpp"
#include "install/plan.hpp"
#include "zip/names.hpp"

namespace kolbrin::install {

std::string format_record(const Record& record) {
    std::string out = std::string(record_header) + "\nversion " + record.version + "\n";
    for (const auto& f : record.files)
        out += "file " + std::to_string(f.size) + (f.executable ? " x " : " - ") + base::to_hex(f.hash) +
               " " + f.path + "\n";
    return out + "end\n";
}

std::optional<Record> parse_record(std::string_view text) {
    static const std::u16string reserved = zip::name_key(work_folder_name);
    Record record;
    std::set<std::u16string> paths;
    bool header = false, version = false, end = false;
    while (!text.empty()) {
        std::string_view line;
        if (!base::take_line(text, line) || end) return std::nullopt; // cut off, or past "end"
        if (!header) {
            if (line != record_header) return std::nullopt;
            header = true;
        } else if (!version) {
            if (!line.starts_with("version ") || line.find('\r') != std::string_view::npos)
                return std::nullopt;
            record.version = std::string(line.substr(8));
            version = true;
        } else if (line == "end") {
            end = true;
        } else if (line.starts_with("file ")) {
            std::string_view rest = line.substr(5);
            Record::File f;
            const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), f.size);
            if (ec != std::errc()) return std::nullopt;
            rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
            // " x " or " - ", the hash, a blank, the path.
            if (rest.size() < 3 + 64 + 2 || rest[0] != ' ' || (rest[1] != 'x' && rest[1] != '-') ||
                rest[2] != ' ' || rest[3 + 64] != ' ' || !base::from_hex(rest.substr(3, 64), f.hash))
                return std::nullopt;
            f.executable = rest[1] == 'x';
            f.path = std::string(rest.substr(3 + 64 + 1));
            if (!zip::is_plain_relative_path(f.path) ||
                zip::name_key(std::string_view(f.path).substr(0, f.path.find('/'))) == reserved ||
                !paths.insert(zip::name_key(f.path)).second)
                return std::nullopt;
            record.files.push_back(std::move(f));
        } else {
            return std::nullopt;
        }
    }
    if (!end) return std::nullopt;
    return record;
}

} // namespace kolbrin::install
