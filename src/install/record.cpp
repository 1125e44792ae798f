// Portable code only.
#include "install/record.hpp"

#include <set>

#include "base/line_format.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "install/plan.hpp"
#include "zip/names.hpp"

namespace kolbrin::install {

// Picks the format from `gone` alone, then writes the lines in the order parse_record expects: the
// version first, then the file and gone lines. Fields go out as given, with no checks; the rules
// are enforced only on reading.
std::string format_record(const Record& record) {
    std::string out = std::string(record.gone.empty() ? record_header : record_header_with_gone) +
                      "\nversion " + record.version + "\n";
    for (const auto& f : record.files)
        out += "file " + std::to_string(f.size) + (f.executable ? " x " : " - ") + base::to_hex(f.hash) +
               " " + f.path + "\n";
    for (const auto& f : record.gone)
        out += "gone " + std::to_string(f.size) + " " + base::to_hex(f.hash) + " " + f.path + "\n";
    return out + "end\n";
}

namespace {

// "<size> <x or -> <hash> <path>" (with `mode`) or "<size> <hash> <path>"; the reason when it is
// not.
const char* parse_file(std::string_view rest, bool mode, Record::File& f) {
    const std::size_t blank = rest.find(' ');
    const auto size = base::parse_decimal(rest.substr(0, blank), base::LeadingZeros::refused);
    // With no blank, `substr` above took the whole text, so even a valid number is refused here,
    // before `remove_prefix` could be given `npos`.
    if (!size || blank == std::string_view::npos) return "keine Größe";
    f.size = *size;
    // The blank stays in front. With `mode`, " x <hash> <path>" loses two more characters below,
    // so both forms reach the hash check as " <hash> <path>".
    rest.remove_prefix(blank);
    if (mode) {
        if (rest.size() < 3 || rest[0] != ' ' || (rest[1] != 'x' && rest[1] != '-'))
            return "keine Ausführbarkeit";
        f.executable = rest[1] == 'x';
        rest.remove_prefix(2);
    }
    // A blank, the hash, a blank, the path.
    if (rest.size() < 1 + 64 + 2 || rest[0] != ' ' || rest[1 + 64] != ' ' ||
        !base::from_hex(rest.substr(1, 64), f.hash))
        return "keine Prüfsumme";
    // The path starts at index 66 and runs to the end of the line, so it may contain blanks; the
    // minimum length of 67 leaves it at least one character.
    f.path = std::string(rest.substr(1 + 64 + 1));
    return zip::is_release_path(f.path) ? nullptr : "ungültiger Pfad";
}

} // namespace

std::optional<Record> parse_record(std::string_view text, base::ParseError* error) {
    Record record;
    // Two sets, so one path may stand both as a file and as gone, but not twice in either.
    std::set<std::u16string> paths, gone_paths;
    bool with_gone = false, version = false;
    const auto header = [&](std::string_view line) -> const char* {
        if (line != record_header && line != record_header_with_gone) return "kein Eintrag dieser Art";
        // `take` accepts gone lines only by this flag, so the header has to be read before them.
        with_gone = line == record_header_with_gone;
        return nullptr;
    };
    const auto take = [&](std::string_view line) -> const char* {
        if (!version) {
            if (!line.starts_with("version ") || line.find('\r') != std::string_view::npos)
                return "keine Version";
            record.version = std::string(line.substr(8));
            version = true;
        } else if (line.starts_with("file ")) {
            Record::File f;
            if (const char* reason = parse_file(line.substr(5), true, f)) return reason;
            if (!paths.insert(zip::name_key(f.path)).second) return "doppelter Pfad";
            record.files.push_back(std::move(f));
        } else if (with_gone && line.starts_with("gone ")) {
            Record::File f;
            if (const char* reason = parse_file(line.substr(5), false, f)) return reason;
            if (!gone_paths.insert(zip::name_key(f.path)).second) return "doppelter Pfad";
            record.gone.push_back(std::move(f));
        } else {
            // A second version line ends up here too, as does a gone line under the format 1
            // header.
            return "unbekannte Zeile";
        }
        return nullptr;
    };
    // A failure at a later line also discards what `record` has gathered so far.
    if (!base::read_line_format(text, error, header, 1, take)) return std::nullopt;
    return record;
}

} // namespace kolbrin::install
