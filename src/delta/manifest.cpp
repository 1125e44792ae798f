// Portable code only.
#include "delta/manifest.hpp"

#include <set>

#include "base/line_format.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "zip/names.hpp"

namespace kolbrin::delta {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, pass: as a signed
// char they would be negative and fall under 0x20. Empty text is refused.
bool printable(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Leading zeros are refused so that a number has one spelling: "7" reads, "07" does not. On
// failure `size` keeps its old value.
bool size_of(std::string_view text, std::uint64_t& size) {
    const auto value = base::parse_decimal(text, base::LeadingZeros::refused);
    if (value) size = *value;
    return value.has_value();
}

// Lower case only (base::from_hex), so that each manifest has one spelling.
bool hash_of(std::string_view text, base::Sha256Digest& hash) {
    return base::from_hex(text, hash);
}

std::string hex(const base::Sha256Digest& d) {
    return base::to_hex(d);
}

} // namespace

// Nothing is checked here: a manifest with an executable needs `format` 2, or `parse_manifest`
// refuses the exe line this writes.
std::string format_manifest(const Manifest& m) {
    std::string out = std::string(m.format == 2 ? executable_manifest_header : manifest_header) +
                      "\nversion\t" + m.version + "\nfrom\t" + m.from + "\n";
    for (const auto& f : m.files) {
        const char* word = f.source == Manifest::Source::same         ? "same"
                           : f.source == Manifest::Source::patch      ? "patch"
                           : f.source == Manifest::Source::executable ? "exe"
                                                                      : "whole";
        // Five fields are common to each kind of file. A base adds two, making 7, and an
        // executable four more, making 11: the counts `parse_manifest` demands, so both must
        // change together.
        out += std::string(word) + "\t" + std::to_string(f.size) + (f.executable ? "\tx\t" : "\t-\t") +
               hex(f.hash) + "\t" + f.path;
        if (f.source == Manifest::Source::patch || f.source == Manifest::Source::executable)
            out += "\t" + hex(f.base_hash) + "\t" + f.base_path;
        if (f.source == Manifest::Source::executable)
            out += "\t" + hex(f.transformed_hash) + "\t" + std::to_string(f.image_base) + "\t" +
                   std::to_string(f.map_size) + "\t" + std::to_string(f.left_size);
        out += "\n";
    }
    for (const auto& folder : m.folders)
        out += "folder\t" + folder + "\n";
    for (const auto& g : m.gone)
        out += "gone\t" + std::to_string(g.size) + "\t" + hex(g.hash) + "\t" + g.path + "\n";
    return out + "end\n";
}

std::optional<Manifest> parse_manifest(std::string_view text, base::ParseError* error) {
    Manifest m;
    // Files and folders share `paths`, so a folder cannot repeat a file's path. Gone paths have a
    // set of their own, and the two are compared only at the end.
    std::set<std::u16string> paths, gone;
    std::size_t fixed = 0; // of the lines after the header: the version, then the one it starts from
    // The format set here decides whether `take` accepts exe lines. Both lambdas return nullptr
    // for a line they accept, otherwise the reason for refusing it.
    const auto header = [&m](std::string_view line) -> const char* {
        if (line == manifest_header)
            m.format = 1;
        else if (line == executable_manifest_header)
            m.format = 2;
        else
            return "keine Liste dieser Art";
        return nullptr;
    };
    const auto take = [&](std::string_view line) -> const char* {
        const std::vector<std::string_view> f = base::split(line, '\t');
        if (fixed < 2) {
            // The first line finds `fixed` at 0 and must be the version; the second finds 1 and
            // must be the release it starts from. From then on `fixed` stays 2 and the other
            // branches apply.
            const bool version = fixed++ == 0;
            if (f.size() != 2 || f[0] != (version ? "version" : "from") || !printable(f[1]))
                return version ? "keine Version" : "keine Ausgangsversion";
            (version ? m.version : m.from) = f[1];
        } else if (f[0] == "folder") {
            if (f.size() != 2 || !zip::is_release_path(f[1])) return "ungültiger Ordner";
            // The set holds `name_key` forms rather than the spelling, so two paths differing only
            // in case collide, while the manifest keeps the path as written.
            if (!paths.insert(zip::name_key(f[1])).second) return "doppelter Pfad";
            m.folders.emplace_back(f[1]);
        } else if (f[0] == "gone") {
            Manifest::Gone g;
            if (f.size() != 4 || !size_of(f[1], g.size) || !hash_of(f[2], g.hash) ||
                !zip::is_release_path(f[3]))
                return "ungültige Zeile";
            if (!gone.insert(zip::name_key(f[3])).second) return "doppelter Pfad";
            g.path = f[3];
            m.gone.push_back(std::move(g));
        } else {
            Manifest::File file;
            if (f[0] == "same")
                file.source = Manifest::Source::same;
            else if (f[0] == "patch")
                file.source = Manifest::Source::patch;
            else if (f[0] == "whole")
                file.source = Manifest::Source::whole;
            else if (f[0] == "exe" && m.format == 2)
                file.source = Manifest::Source::executable;
            else
                return "unbekannte Zeile";
            const bool based =
                file.source == Manifest::Source::patch || file.source == Manifest::Source::executable;
            // The count is compared first in the condition below, and the short circuit keeps the
            // later indexes, up to `f[10]` for an exe line, within the vector.
            const std::size_t fields = file.source == Manifest::Source::executable ? 11 : based ? 7 : 5;
            if (f.size() != fields || !size_of(f[1], file.size) || (f[2] != "x" && f[2] != "-") ||
                !hash_of(f[3], file.hash) || !zip::is_release_path(f[4]))
                return "ungültige Zeile";
            if (!paths.insert(zip::name_key(f[4])).second) return "doppelter Pfad";
            file.executable = f[2] == "x";
            file.path = f[4];
            if (based) {
                // A base path enters neither set: several files may be made from one base, and a
                // renamed file's base may also be listed as gone.
                if (!hash_of(f[5], file.base_hash) || !zip::is_release_path(f[6])) return "ungültige Basis";
                file.base_path = f[6];
            }
            // `size_of` serves the image base too, as it is a plain decimal number. The size limit
            // is inclusive: 4294967296 bytes pass, one more is refused.
            if (file.source == Manifest::Source::executable &&
                (!hash_of(f[7], file.transformed_hash) || !size_of(f[8], file.image_base) ||
                 !size_of(f[9], file.map_size) || !size_of(f[10], file.left_size) ||
                 file.size > max_executable_size))
                return "ungültige Angaben zur Programmdatei";
            m.files.push_back(std::move(file));
        }
        return nullptr;
    };
    if (!base::read_line_format(text, error, header, 2, take)) return std::nullopt;
    for (const auto& g : m.gone)
        if (paths.count(zip::name_key(g.path)) != 0) {
            if (error != nullptr) *error = {0, "entfällt und bleibt zugleich"};
            return std::nullopt;
        }
    return m;
}

} // namespace kolbrin::delta
