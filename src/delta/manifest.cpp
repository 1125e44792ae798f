// Portable code only.
#include "delta/manifest.hpp"

#include <charconv>
#include <set>

#include "base/text.hpp"
#include "zip/names.hpp"

namespace kolbrin::delta {
namespace {

constexpr std::string_view reserved_folder = ".kolbrin-update";

bool printable(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

bool plain_path(std::string_view path) {
    if (!zip::is_plain_relative_path(path)) return false;
    return zip::name_key(path.substr(0, path.find('/'))) != zip::name_key(reserved_folder);
}

bool size_of(std::string_view text, std::uint64_t& size) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    return ec == std::errc() && p == text.data() + text.size();
}

bool hash_of(std::string_view text, base::Sha256Digest& hash) {
    // Lower case only, so that each manifest has one spelling.
    for (char c : text)
        if (c >= 'A' && c <= 'F') return false;
    return base::from_hex(text, hash);
}

std::string hex(const base::Sha256Digest& d) { return base::to_hex(d); }

} // namespace

std::string format_manifest(const Manifest& m) {
    std::string out = std::string(manifest_header) + "\nversion\t" + m.version + "\nfrom\t" + m.from + "\n";
    for (const auto& f : m.files) {
        const char* word = f.source == Manifest::Source::same    ? "same"
                           : f.source == Manifest::Source::patch ? "patch"
                                                                 : "whole";
        out += std::string(word) + "\t" + std::to_string(f.size) + (f.executable ? "\tx\t" : "\t-\t") +
               hex(f.hash) + "\t" + f.path;
        if (f.source == Manifest::Source::patch) out += "\t" + hex(f.base_hash) + "\t" + f.base_path;
        out += "\n";
    }
    for (const auto& folder : m.folders)
        out += "folder\t" + folder + "\n";
    for (const auto& g : m.gone)
        out += "gone\t" + std::to_string(g.size) + "\t" + hex(g.hash) + "\t" + g.path + "\n";
    return out + "end\n";
}

std::optional<Manifest> parse_manifest(std::string_view text) {
    Manifest m;
    std::set<std::u16string> paths, gone;
    enum { header, version, from, body, ended } state = header;
    while (!text.empty()) {
        std::string_view line;
        if (!base::take_line(text, line) || state == ended) return std::nullopt; // cut off, or past "end"
        const std::vector<std::string_view> f = base::split(line, '\t');
        switch (state) {
        case header:
            if (line != manifest_header) return std::nullopt;
            state = version;
            continue;
        case version:
            if (f.size() != 2 || f[0] != "version" || !printable(f[1])) return std::nullopt;
            m.version = f[1];
            state = from;
            continue;
        case from:
            if (f.size() != 2 || f[0] != "from" || !printable(f[1])) return std::nullopt;
            m.from = f[1];
            state = body;
            continue;
        case body:
        case ended:
            break;
        }
        if (line == "end") {
            state = ended;
        } else if (f[0] == "folder") {
            if (f.size() != 2 || !plain_path(f[1]) || !paths.insert(zip::name_key(f[1])).second) return std::nullopt;
            m.folders.emplace_back(f[1]);
        } else if (f[0] == "gone") {
            Manifest::Gone g;
            if (f.size() != 4 || !size_of(f[1], g.size) || !hash_of(f[2], g.hash) || !plain_path(f[3]) ||
                !gone.insert(zip::name_key(f[3])).second)
                return std::nullopt;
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
            else
                return std::nullopt;
            const std::size_t fields = file.source == Manifest::Source::patch ? 7 : 5;
            if (f.size() != fields || !size_of(f[1], file.size) || (f[2] != "x" && f[2] != "-") ||
                !hash_of(f[3], file.hash) || !plain_path(f[4]) || !paths.insert(zip::name_key(f[4])).second)
                return std::nullopt;
            file.executable = f[2] == "x";
            file.path = f[4];
            if (file.source == Manifest::Source::patch) {
                if (!hash_of(f[5], file.base_hash) || !plain_path(f[6])) return std::nullopt;
                file.base_path = f[6];
            }
            m.files.push_back(std::move(file));
        }
    }
    if (state != ended) return std::nullopt;
    for (const auto& g : m.gone)
        if (paths.count(zip::name_key(g.path)) != 0) return std::nullopt;
    return m;
}

} // namespace kolbrin::delta
