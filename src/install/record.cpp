// Portable code only.
#include "install/record.hpp"

#include <charconv>
#include <set>

#include "base/text.hpp"
#include "install/plan.hpp"
#include "zip/names.hpp"

namespace kolbrin::install {

std::string format_record(const Record& record) {
    std::string out = std::string(record.gone.empty() ? record_header : record_header_with_gone) + "\nversion " +
                      record.version + "\n";
    for (const auto& f : record.files)
        out += "file " + std::to_string(f.size) + (f.executable ? " x " : " - ") + base::to_hex(f.hash) +
               " " + f.path + "\n";
    for (const auto& f : record.gone)
        out += "gone " + std::to_string(f.size) + " " + base::to_hex(f.hash) + " " + f.path + "\n";
    return out + "end\n";
}

namespace {

// "<size> <x or -> <hash> <path>" (with `mode`) or "<size> <hash> <path>"; false when it is not.
bool parse_file(std::string_view rest, bool mode, Record::File& f) {
    const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), f.size);
    if (ec != std::errc()) return false;
    rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
    if (mode) {
        if (rest.size() < 3 || rest[0] != ' ' || (rest[1] != 'x' && rest[1] != '-')) return false;
        f.executable = rest[1] == 'x';
        rest.remove_prefix(2);
    }
    // A blank, the hash, a blank, the path.
    if (rest.size() < 1 + 64 + 2 || rest[0] != ' ' || rest[1 + 64] != ' ' || !base::from_hex(rest.substr(1, 64), f.hash))
        return false;
    f.path = std::string(rest.substr(1 + 64 + 1));
    static const std::u16string reserved = zip::name_key(work_folder_name);
    return zip::is_plain_relative_path(f.path) &&
           zip::name_key(std::string_view(f.path).substr(0, f.path.find('/'))) != reserved;
}

} // namespace

std::optional<Record> parse_record(std::string_view text) {
    Record record;
    std::set<std::u16string> paths, gone_paths;
    bool header = false, with_gone = false, version = false, end = false;
    while (!text.empty()) {
        std::string_view line;
        if (!base::take_line(text, line) || end) return std::nullopt; // cut off, or past "end"
        if (!header) {
            if (line != record_header && line != record_header_with_gone) return std::nullopt;
            header = true;
            with_gone = line == record_header_with_gone;
        } else if (!version) {
            if (!line.starts_with("version ") || line.find('\r') != std::string_view::npos)
                return std::nullopt;
            record.version = std::string(line.substr(8));
            version = true;
        } else if (line == "end") {
            end = true;
        } else if (line.starts_with("file ")) {
            Record::File f;
            if (!parse_file(line.substr(5), true, f) || !paths.insert(zip::name_key(f.path)).second)
                return std::nullopt;
            record.files.push_back(std::move(f));
        } else if (with_gone && line.starts_with("gone ")) {
            Record::File f;
            if (!parse_file(line.substr(5), false, f) || !gone_paths.insert(zip::name_key(f.path)).second)
                return std::nullopt;
            record.gone.push_back(std::move(f));
        } else {
            return std::nullopt;
        }
    }
    if (!end) return std::nullopt;
    return record;
}

} // namespace kolbrin::install
