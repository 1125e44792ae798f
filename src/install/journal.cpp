// Portable code only.
#include "install/journal.hpp"

#include <algorithm>
#include <set>

#include "base/line_format.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "install/plan.hpp"
#include "zip/names.hpp"

namespace kolbrin::install {
namespace {

// The size alone decides the form: with one, the line reads keyword, number, size, 64 hex digits,
// path; without one, as after reading format 1, just keyword, number, path. The path stands last,
// so the parser can take the fields before it from the front and keep the rest whole, blanks
// included.
std::string removal_line(const char* keyword, const Journal::Removal& r) {
    std::string line = std::string(keyword) + " " + std::to_string(r.k) + " ";
    if (r.size) line += std::to_string(*r.size) + " " + base::to_hex(r.hash) + " ";
    return line + r.path + "\n";
}

bool is_installation_path(std::string_view path) {
    return zip::is_release_path(path);
}

// A decimal number and the blank after it, taken from the front of `rest`.
template <class Number> bool take_number(std::string_view& rest, Number& n) {
    // Both arguments change only on success: "12 a b" gives n = 12 and leaves "a b" in `rest`. A
    // number with no blank after it is refused, since something must follow.
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return false;
    const auto value = base::parse_decimal(rest.substr(0, blank), base::LeadingZeros::refused);
    if (!value) return false;
    n = static_cast<Number>(*value);
    rest.remove_prefix(blank + 1);
    return true;
}

// Reads a journal line by line, each path and number checked as it comes.
class Parser {
public:
    // Good for one text only: the journal is moved out at the end, and the sets of numbers and
    // paths seen are not cleared. parse_journal therefore makes a new Parser for each text.
    std::optional<Journal> parse(std::string_view text, base::ParseError* error) {
        const auto header = [this](std::string_view line) -> const char* {
            if (line != journal_header && line != journal_header_1) return "kein Protokoll dieser Art";
            // The header settles the format for the whole text; take() consults it for the
            // keywords and fields that format 2 added.
            format2_ = line == journal_header;
            return nullptr;
        };
        if (!base::read_line_format(text, error, header, 0,
                                    [this](std::string_view line) { return take(line) ? nullptr : why_; }))
            return std::nullopt;
        return std::move(journal_);
    }

private:
    // Each check says why it refuses.
    bool fails(const char* why) {
        // Only the pointer is kept, so `why` must outlive the parse; string literals do. The
        // constant false lets a check end in `return fails(...)` or `|| fails(...)`.
        why_ = why;
        return false;
    }
    // A path of the installation, each once (as the platform compares names).
    bool path(std::string_view p) {
        if (!is_installation_path(p)) return fails("ungültiger Pfad");
        return paths_.insert(path_key(p)).second || fails("doppelter Pfad");
    }
    // One set serves the cleared, staged and removed files and the record together: "remove 3"
    // after "file 3" is refused, because both would use backup 3.
    bool number(std::size_t k) { return numbers_.insert(k).second || fails("doppelte Nummer"); }

    // `own_paths`: the set its paths are unique in (a cleared file's path may come again as the
    // folder or file that takes its place).
    bool removal(std::string_view rest, bool checked, std::vector<Journal::Removal>& into,
                 std::set<std::u16string>& own_paths) {
        // `checked` says whether size and hash must be there: for "clear" lines always, for
        // "remove" lines in format 2 only. The entry joins `into` only after every check has
        // passed.
        Journal::Removal r;
        if (!take_number(rest, r.k)) return fails("keine Nummer");
        if (!number(r.k)) return false;
        if (checked) {
            std::uint64_t size = 0;
            if (!take_number(rest, size)) return fails("keine Größe");
            // 64 hex digits, a blank and at least one character of path make 66 the least length.
            // The length is tested first, so that rest[64] is within the text.
            if (rest.size() < 64 + 2 || rest[64] != ' ' || !base::from_hex(rest.substr(0, 64), r.hash))
                return fails("keine Prüfsumme");
            // Set only for a checked line. A removal read from format 1 keeps no size, and by that
            // format_journal knows which format to write back.
            r.size = size;
            rest.remove_prefix(64 + 1);
        }
        if (!is_installation_path(rest)) return fails("ungültiger Pfad");
        if (!own_paths.insert(path_key(rest)).second) return fails("doppelter Pfad");
        r.path = std::string(rest);
        into.push_back(std::move(r));
        return true;
    }

    bool take(std::string_view line) {
        // The number given to substr is the length of the keyword with its blank. The order among
        // the kinds of line is not checked, as each fills a list of its own; within a list the
        // order of the text is kept.
        if (line.starts_with("directory ")) {
            if (!path(line.substr(10))) return false;
            journal_.directories.emplace_back(line.substr(10));
        } else if (line.starts_with("file ")) {
            std::string_view rest = line.substr(5);
            Journal::File f;
            if (!take_number(rest, f.k)) return fails("keine Nummer");
            if (!number(f.k)) return false;
            // In format 1 a tab does not split the line: it stays in the path, which then has to
            // pass the path check as it is.
            const std::size_t tab = format2_ ? rest.find('\t') : std::string_view::npos;
            if (tab != std::string_view::npos) {
                f.was = std::string(rest.substr(tab + 1));
                rest = rest.substr(0, tab);
                // The name it had is the same name in another case.
                if (!is_installation_path(f.was) || zip::name_key(f.was) != zip::name_key(rest))
                    return fails("ungültiger früherer Name");
            }
            if (!path(rest)) return false;
            f.path = std::string(rest);
            journal_.files.push_back(std::move(f));
        } else if (line.starts_with("remove ")) {
            // Shares its set of paths with the "directory" and "file" lines, so a path cannot be
            // both removed and put in place by one journal.
            return removal(line.substr(7), format2_, journal_.removals, paths_);
        } else if (format2_ && line.starts_with("clear ")) {
            return removal(line.substr(6), true, journal_.cleared, cleared_paths_);
        } else if (format2_ && line.starts_with("rmdir ")) {
            // Not entered in `paths_`: the file that replaces this folder has the same path in its
            // own "file" line.
            if (!is_installation_path(line.substr(6))) return fails("ungültiger Pfad");
            journal_.removed_folders.emplace_back(line.substr(6));
        } else if (format2_ && line.starts_with("recase ")) {
            const std::string_view rest = line.substr(7);
            const std::size_t tab = rest.find('\t');
            if (tab == std::string_view::npos) return fails("nur ein Name");
            Journal::Recase r{std::string(rest.substr(0, tab)), std::string(rest.substr(tab + 1))};
            // Equal keys mean that the two names differ in spelling at most, so this line cannot
            // move a folder elsewhere.
            if (!is_installation_path(r.from) || !is_installation_path(r.to) ||
                zip::name_key(r.from) != zip::name_key(r.to))
                return fails("ungültiger Pfad");
            journal_.recased.push_back(std::move(r));
        } else if (line.starts_with("emptied ")) {
            if (!is_installation_path(line.substr(8))) return fails("ungültiger Pfad");
            journal_.emptied.emplace_back(line.substr(8));
        } else if (line.starts_with("record ") && !journal_.record) {
            // Reached once at most: with a record already set, a second "record" line falls
            // through to the unknown lines below.
            const auto k = base::parse_decimal(line.substr(7), base::LeadingZeros::refused);
            if (!k) return fails("keine Nummer");
            if (!number(*k)) return false;
            journal_.record = *k;
        } else {
            // The keywords "clear", "rmdir" and "recase" also end here when the header is that of
            // format 1.
            return fails("unbekannte Zeile");
        }
        return true;
    }

    Journal journal_;
    bool format2_ = false;
    const char* why_ = "unbekannte Zeile";
    std::set<std::size_t> numbers_;
    std::set<std::u16string> paths_;
    std::set<std::u16string> cleared_paths_;
};

} // namespace

// Writes the lists in the order of the commit and checks nothing: paths and numbers that break the
// rules are only noticed when parse_journal reads the text. A journal without removals gets the
// header of format 2.
std::string format_journal(const Journal& journal) {
    // A journal read in format 1 (removals without size and hash, nothing format 2 added) is
    // written back in format 1: format 2 requires the check of each removal.
    const bool format1 = std::any_of(journal.removals.begin(), journal.removals.end(),
                                     [](const Journal::Removal& r) { return !r.size; });
    std::string out = std::string(format1 ? journal_header_1 : journal_header) + "\n";
    for (const auto& r : journal.cleared)
        out += removal_line("clear", r);
    for (const auto& f : journal.removed_folders)
        out += "rmdir " + f + "\n";
    for (const auto& r : journal.recased)
        out += "recase " + r.from + "\t" + r.to + "\n";
    for (const auto& d : journal.directories)
        out += "directory " + d + "\n";
    for (const auto& f : journal.files)
        out += "file " + std::to_string(f.k) + " " + f.path + (f.was.empty() ? "" : "\t" + f.was) + "\n";
    for (const auto& r : journal.removals)
        out += removal_line("remove", r);
    // Tests that there is a number, not its value, so a record with number 0 is written too.
    if (journal.record) out += "record " + std::to_string(*journal.record) + "\n";
    for (const auto& e : journal.emptied)
        out += "emptied " + e + "\n";
    return out + "end\n";
}

std::optional<Journal> parse_journal(std::string_view text, base::ParseError* error) {
    return Parser().parse(text, error);
}

} // namespace kolbrin::install
