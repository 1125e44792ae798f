// Linux only (the publisher's tool).
#include "tools/notes.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "signature/update_signature.hpp"
#include "tools/signing.hpp"
#include "tools/web_root.hpp"
#include "update/release_notes.hpp"
#include "update/settings.hpp"
#include "update/version.hpp"

namespace kolbrin::tools {
namespace {

namespace fs = std::filesystem;

fs::path notes_path(const fs::path& root, const std::string& version) {
    return root / "kb" / version / "notes";
}

// The public halves the publisher trusts for documents already in the web root.
std::vector<signature::PublicKey> trusted_keys(EVP_PKEY* key) {
    // The signing key's own public half goes in first, so notes signed with this same key verify
    // even where the build's list of statement keys does not parse.
    std::vector<signature::PublicKey> keys = *signature::parse_public_keys(public_key_setting(key));
    if (const auto trusted = signature::parse_public_keys(update::trusted_statement_keys()))
        keys.insert(keys.end(), trusted->begin(), trusted->end());
    return keys;
}

// The document of `version` under `root` where there is one and it verifies; nullopt otherwise
// (why in `why`, empty where there is none).
std::optional<update::ReleaseNotes> verified(const fs::path& root, const std::string& version,
                                             const std::vector<signature::PublicKey>& keys,
                                             std::string& why) {
    const fs::path path = notes_path(root, version);
    std::error_code error;
    why.clear();
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    // Checked before the read, so an oversized file is never loaded. Where the size cannot be had,
    // file_size returns the largest value there is, which also ends up here.
    if (fs::file_size(path, error) > update::max_notes_document_size) {
        why = "too large";
        return std::nullopt;
    }
    return update::verified_release_notes(read_file(path.string()), version, keys, &why);
}

std::uint64_t size_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // Thrown because the value file_size returns on an error would otherwise be signed into the
    // document as a real size.
    if (error) throw Error{"cannot read the size of " + path.string() + ": " + error.message()};
    return size;
}

} // namespace

void publish_notes(const fs::path& root, const std::string& version, EVP_PKEY* key,
                   const std::optional<std::vector<std::string>>& own, bool important) {
    // This throws base::Failure, not Error; publish and resign_notes both parse the same text
    // beforehand and turn that failure into an Error.
    const update::VersionNumber number = update::parse_version_number(version);
    const std::vector<signature::PublicKey> keys = trusted_keys(key);
    update::ReleaseNotes n;
    n.version = version;
    n.important = important;
    n.full_size = size_of(root / "kb" / version / "update.zip");
    std::error_code error;
    // With `error` given, a missing folder yields an empty range, so a version without deltas
    // simply lists none.
    for (const auto& entry : fs::directory_iterator(root / "kb" / version / "from", error)) {
        const fs::path name = entry.path().filename();
        // F.pe.zip is the same delta for updaters that understand executables; the size given
        // is F.zip's, the one every updater can take.
        if (name.extension() != ".zip" || name.stem().extension() == ".pe" || !entry.is_regular_file())
            continue;
        // The stem drops only the last extension: 1.2.zip gives 1.2. For 1.2.pe.zip the stem is
        // 1.2.pe, whose own extension .pe made the test above skip it.
        n.deltas.push_back({name.stem().string(), size_of(entry.path())});
        if (n.deltas.size() == update::max_notes_deltas) break;
    }
    // Directory order is unspecified; sorting keeps the signed text from depending on it.
    std::sort(n.deltas.begin(), n.deltas.end(),
              [](const update::ReleaseNotes::Delta& a, const update::ReleaseNotes::Delta& b) {
                  return a.from < b.from;
              });
    std::size_t all = 0;
    // An empty list counts as no notes, so no section is written. V's own notes are added to the
    // total first and leave that much less room for earlier ones.
    if (own && !own->empty()) {
        n.sections.push_back({version, *own});
        all += update::notes_size(n.sections.back());
    }
    for (const Published& earlier : releases_below(root, number, version)) {
        if (n.sections.size() == update::max_notes_sections) break;
        std::string why;
        const auto document = verified(root, earlier.text, keys, why);
        if (!document) {
            if (!why.empty())
                std::fprintf(stderr, "warning: the notes of %s are left out: %s\n", earlier.text.c_str(),
                             why.c_str());
            continue;
        }
        // Each document also carries copies of older releases' sections. Taking only the release's
        // own avoids duplicates: for 1.4, the 1.3 section comes from 1.3's document and the 1.2
        // section from 1.2's.
        const auto section =
            std::find_if(document->sections.begin(), document->sections.end(),
                         [&](const update::ReleaseNotes::Section& s) { return s.version == earlier.text; });
        // A release published without notes has a valid document but no section of its own, so it
        // is passed over without a warning.
        if (section == document->sections.end()) continue;
        all += update::notes_size(*section);
        // The first section that does not fit ends the loop, even if an older, shorter one would
        // fit. Were the limit 100, sizes 60, 30, 20 and 5 would keep 60 and 30, as 110 is too
        // much.
        if (all > update::max_all_notes) {
            std::printf("notes of %s and earlier left out: more than %zu bytes of notes in all\n",
                        earlier.text.c_str(), update::max_all_notes);
            break;
        }
        n.sections.push_back(*section);
    }
    const std::string text = update::release_notes_text(n);
    // The signature is made over the subject, which depends on the version, and the text as it
    // stands before the signature line is appended.
    const auto raw = sign_parts(key, {update::notes_subject(version), text});
    const std::string document =
        text + "signature " + base::base64_encode(std::vector<std::uint8_t>(raw.begin(), raw.end())) + "\n";
    std::string why;
    // The finished document must pass the same check that verified() applies later. A failure
    // throws before the write, so a document already in place stays as it was.
    if (!update::verified_release_notes(document, version, keys, &why))
        throw Error{"the notes document does not verify: " + why};
    write_file_atomically(notes_path(root, version).string(), document);
    std::printf("notes of %s: %s, %zu sections%s\n", version.c_str(),
                notes_path(root, version).string().c_str(), n.sections.size(),
                important ? ", important" : "");
}

std::vector<std::string> read_notes_file(const std::string& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) throw Error{"cannot read the notes file " + path};
    const std::string text = read_file(path);
    if (const auto problem = update::notes_text_problem(text)) throw Error{path + ": " + *problem};
    return update::notes_lines(text);
}

void resign_notes(const fs::path& root, const std::string& version, EVP_PKEY* key,
                  const std::optional<std::vector<std::string>>& own, std::optional<bool> important) {
    try {
        update::parse_version_number(version);
    } catch (const base::Failure& f) {
        throw Error{"the updater cannot read the version: " + f.message()};
    }
    std::error_code error;
    // publish_notes needs this archive for the full size it records.
    if (!fs::is_regular_file(root / "kb" / version / "update.zip", error))
        throw Error{"version " + version + " is not published in " + root.string()};
    std::optional<std::vector<std::string>> kept = own;
    bool now_important = important.value_or(false);
    // The current document is read only when something must be kept from it. With both values
    // given, a missing or damaged one can still be replaced.
    if (!own || !important) {
        std::string why;
        const auto current = verified(root, version, trusted_keys(key), why);
        if (!current)
            throw Error{"the current notes of " + version + " " +
                        (why.empty() ? "are missing" : "do not verify: " + why) +
                        " (give --notes and --important or --not-important)"};
        if (!own) {
            // Starts empty, so a current document with no section for this version leaves it
            // without notes again.
            kept = std::vector<std::string>();
            for (const auto& s : current->sections)
                if (s.version == version) kept = s.lines;
        }
        if (!important) now_important = current->important;
    }
    // The whole document is rebuilt, so the archive and delta sizes and the earlier releases'
    // sections are also taken afresh from the web root.
    publish_notes(root, version, key, kept, now_important);
}

} // namespace kolbrin::tools
