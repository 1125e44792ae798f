// Portable code only.
#include "update/release_notes.hpp"

#include <set>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/numbers.hpp"
#include "base/utf8.hpp"
#include "signature/update_signature.hpp"
#include "update/version.hpp"

namespace kolbrin::update {
namespace {

// Reads, checks and writes a version's signed notes document and words its download size for
// display. A received document goes through verified_release_notes, which has parse_release_notes
// take it apart line by line, compares the version and only then checks the signature over
// notes_subject and the signed bytes. On the publisher's side, notes_text_problem vets the raw
// notes, notes_lines splits them, and release_notes_text writes what gets signed. The parser stops
// at the first broken rule, and the functions share no state beyond their arguments.
std::optional<std::uint64_t> number_of(std::string_view text) {
    return base::parse_decimal(text, base::LeadingZeros::refused);
}

// A version text as the document may name it: a version number, printable, without blanks.
std::optional<VersionNumber> version_of(std::string_view text) {
    // Blanks are refused because "delta" and "notes" lines separate the version from its number by
    // one. The cast keeps bytes from 0x80 up from comparing as negative, and so below a blank,
    // where char is signed.
    if (text.empty() || text.size() > 64) return std::nullopt;
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
    // The failure becomes nullopt here so that the parser can refuse with its own line number and
    // reason.
    try {
        return parse_version_number(text);
    } catch (const base::Failure&) {
        return std::nullopt;
    }
}

// Why a line of notes text is not one (a control character, a bidirectional override, not UTF-8).
const char* text_problem(std::string_view line) {
    // Comes first, so that the loop below decodes only well-formed text.
    if (base::well_formed_utf8(line) != line) return "kein UTF-8";
    for (std::size_t at = 0; at < line.size();) {
        const base::CodePoint c = base::next_code_point(line, at);
        at += c.length;
        // Covers U+0000 to U+001F and U+007F to U+009F, so a tab is refused as well.
        if (c.value < 0x20 || (c.value >= 0x7f && c.value < 0xa0)) return "ein Steuerzeichen";
        // U+202A to U+202E are the embeddings and overrides, U+2066 to U+2069 the isolates; either
        // could make a line display in another order than its bytes have.
        if ((c.value >= 0x202a && c.value <= 0x202e) || (c.value >= 0x2066 && c.value <= 0x2069))
            return "eine Umkehrung der Schreibrichtung";
    }
    return nullptr;
}

} // namespace

std::string notes_subject(std::string_view version) {
    // The explicit 16 takes in the zero byte after the 15 characters; without it the string would
    // end before that byte. For version "1.2" the subject has 16 + 3 + 1 = 20 bytes.
    return std::string("KOLBRIN-NOTES-1\0", 16) + std::string(version) + std::string(1, '\0');
}

std::optional<ReleaseNotes> parse_release_notes(std::string_view text, base::ParseError* error) {
    ReleaseNotes n;
    std::size_t number = 0;
    const auto refuse = [&](const char* reason) -> std::optional<ReleaseNotes> {
        if (error != nullptr) *error = {number, reason};
        return std::nullopt;
    };
    if (text.size() > max_notes_document_size) return refuse("zu groß");
    // `text` shrinks from the front as lines are taken while `whole` stays, so the difference of
    // their sizes is the current offset.
    const std::string_view whole = text;
    std::string_view line;
    const auto next = [&] {
        ++number;
        return base::take_line(text, line);
    };
    if (!next() || line != release_notes_header) return refuse("keine Neuigkeiten dieser Art");

    if (!next()) return refuse("abgeschnitten");
    const auto version_text = base::line_field(line, "version");
    const auto version = version_text ? version_of(*version_text) : std::nullopt;
    if (!version) return refuse("keine Version");
    // The text is kept as written, since the subject and the comparison in verified_release_notes
    // need it byte for byte; the parsed number serves only to order the sections.
    n.version = std::string(*version_text);

    if (!next()) return refuse("abgeschnitten");
    const auto important = base::line_field(line, "important");
    if (!important || (*important != "yes" && *important != "no")) return refuse("keine Angabe, ob wichtig");
    n.important = *important == "yes";

    if (!next()) return refuse("abgeschnitten");
    const auto full = base::line_field(line, "full");
    const auto full_size = full ? number_of(*full) : std::nullopt;
    if (!full_size) return refuse("keine Größe des Archivs");
    n.full_size = *full_size;

    std::set<std::string> froms;
    std::optional<VersionNumber> last; // of the sections so far
    std::size_t all_notes = 0;
    // Only a valid signature line leaves this loop with a result; a document that ends without one
    // is refused as cut off.
    for (;;) {
        // Must be taken before the line is read: at the signature line it is then the offset of
        // that line's first byte, so the signed bytes end with the line feed before it.
        const std::size_t signed_end = whole.size() - text.size();
        if (!next()) return refuse("abgeschnitten");
        if (const auto delta = base::line_field(line, "delta")) {
            if (!n.sections.empty()) return refuse("ein Delta nach den Neuigkeiten");
            // "1.2 4096" gives from "1.2" and size 4096. Without a blank, `from` is the whole
            // field and `size` stays empty, which is refused below.
            const std::size_t blank = delta->find(' ');
            const std::string_view from = delta->substr(0, blank);
            const auto size =
                blank == std::string_view::npos ? std::nullopt : number_of(delta->substr(blank + 1));
            if (!size || !version_of(from)) return refuse("ungültiges Delta");
            // Duplicates are found by text, not by version number.
            if (!froms.insert(std::string(from)).second) return refuse("doppeltes Delta");
            // Checked before adding: the 64th delta is taken, the 65th refused.
            if (n.deltas.size() == max_notes_deltas) return refuse("zu viele Deltas");
            n.deltas.push_back({std::string(from), *size});
        } else if (const auto notes = base::line_field(line, "notes")) {
            const std::size_t blank = notes->find(' ');
            const std::string_view of = notes->substr(0, blank);
            const auto count =
                blank == std::string_view::npos ? std::nullopt : number_of(notes->substr(blank + 1));
            const auto w = version_of(of);
            if (!count || !w) return refuse("ungültige Neuigkeiten");
            // Refuses a section newer than the document's version, and one that is not older than
            // the section before it. For version 3, sections 3, 2, 1 pass, while 2, 2 or 2, 3 do
            // not.
            if (update_offered(*version, *w) || (last && !update_offered(*w, *last)))
                return refuse("Neuigkeiten außer der Reihe");
            if (n.sections.size() == max_notes_sections) return refuse("zu viele Abschnitte");
            last = w;
            ReleaseNotes::Section section{std::string(of), {}};
            std::size_t bytes = 0;
            // The count is the document's own claim and has no limit here, so nothing is reserved
            // from it. Each pass has to find a line, which bounds the loop by the document's size.
            // A count of 0 gives a section without lines.
            for (std::uint64_t i = 0; i < *count; ++i) {
                if (!next()) return refuse("abgeschnitten");
                if (!line.starts_with('|')) return refuse("keine Zeile der Neuigkeiten");
                const std::string_view content = line.substr(1);
                if (const char* why = text_problem(content)) return refuse(why);
                bytes += content.size() + 1;
                // The extra byte is the last line's feed, which the publisher's file may lack:
                // "abc\nde" has 6 bytes there but counts 4 + 3 = 7 here.
                if (bytes > max_version_notes + 1) return refuse("zu lange Neuigkeiten");
                section.lines.emplace_back(content);
            }
            all_notes += bytes;
            if (all_notes > max_all_notes) return refuse("zu viele Neuigkeiten");
            n.sections.push_back(std::move(section));
        } else if (const auto signature = base::line_field(line, "signature")) {
            const auto raw = base::base64_decode(*signature);
            if (!raw || raw->size() != 64) return refuse("ungültige Signatur");
            // The signature covers only what precedes it, so nothing may follow it.
            if (!text.empty()) return refuse("nach der Signatur");
            n.signed_text = std::string(whole.substr(0, signed_end));
            n.signature.assign(raw->begin(), raw->end());
            return n;
        } else {
            return refuse("unbekannte Zeile");
        }
    }
}

std::size_t notes_size(const ReleaseNotes::Section& section) {
    std::size_t size = 0;
    for (const std::string& line : section.lines)
        size += line.size() + 1;
    return size;
}

// Writes the fields in the order the parser demands, with the line count taken from the section
// itself. Limits and characters are not checked here: a line holding a line feed would break the
// count.
std::string release_notes_text(const ReleaseNotes& n) {
    std::string out = std::string(release_notes_header) + "\nversion " + n.version + "\nimportant " +
                      (n.important ? "yes" : "no") + "\nfull " + std::to_string(n.full_size) + "\n";
    for (const ReleaseNotes::Delta& d : n.deltas)
        out += "delta " + d.from + " " + std::to_string(d.size) + "\n";
    for (const ReleaseNotes::Section& s : n.sections) {
        out += "notes " + s.version + " " + std::to_string(s.lines.size()) + "\n";
        for (const std::string& l : s.lines)
            out += "|" + l + "\n";
    }
    return out;
}

std::optional<std::string> notes_text_problem(std::string_view text) {
    if (text.size() > max_version_notes)
        return "Die Neuigkeiten sind länger als " + std::to_string(max_version_notes) + " Bytes.";
    std::size_t number = 0;
    for (std::string_view rest = text; !rest.empty();) {
        ++number;
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The case without a line feed needs its own branch: npos + 1 wraps to 0, and the loop
        // would start over on the same line forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only a carriage return at the line's end belongs to the break; one elsewhere reaches
        // text_problem and counts as a control character.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const char* why = text_problem(line))
            return "Die Neuigkeiten enthalten in Zeile " + std::to_string(number) + " " + why + ".";
    }
    return std::nullopt;
}

std::vector<std::string> notes_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
    }
    // "a\r\n\r\n" splits into "a" and "", and leaves "a". Empty lines at the start or in between
    // stay; text of nothing but line breaks gives no lines.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

std::optional<ReleaseNotes> verified_release_notes(std::string_view text, std::string_view version,
                                                   const std::vector<signature::PublicKey>& keys,
                                                   std::string* why) {
    const auto refuse = [&](std::string reason) -> std::optional<ReleaseNotes> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    base::ParseError error;
    auto notes = parse_release_notes(text, &error);
    if (!notes) return refuse("unlesbar (" + error.text() + ")");
    // Compares the texts, not the version numbers, so another spelling of the same version is
    // refused.
    if (notes->version != version) return refuse("für die Version " + notes->version);
    // The subject is built from the version the caller asked for, and the notes are handed out
    // only once this check has passed.
    if (!signature::text_signed(notes_subject(version), notes->signed_text, notes->signature, keys))
        return refuse("nicht gültig signiert");
    return notes;
}

std::string download_size_text(std::uint64_t bytes) {
    // Takes a count of tenths: 13 becomes "1,3".
    const auto tenths = [](std::uint64_t value) {
        return std::to_string(value / 10) + "," + std::to_string(value % 10);
    };
    std::string size;
    // The unit is chosen by the rounded value, so "1000 kB" cannot appear: 999,499 bytes give "999
    // kB", 999,500 give "1,0 MB". Likewise 999,950,000 bytes round to 10,000 tenths of a MB and
    // become "1,0 GB".
    if (const std::uint64_t kb = (bytes + 500) / 1000; kb < 1000)
        size = std::to_string(kb == 0 ? 1 : kb) + " kB";
    else if (const std::uint64_t mb = (bytes + 50'000) / 100'000; mb < 10'000)
        size = tenths(mb) + " MB";
    else
        size = tenths((bytes + 50'000'000) / 100'000'000) + " GB";
    return "Größe des Downloads: " + size;
}

} // namespace kolbrin::update
