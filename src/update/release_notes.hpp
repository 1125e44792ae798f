// Portable code only: a version's notes document, /kb/V/notes: what is new in V and in the earlier
// versions the publisher has notes for, what the download costs, and whether V may be skipped. A
// strict text in lines, every line ending in "\n", in this order:
//
//   KOLBRIN-NOTES 1
//   version V          the version the document is for: the text its archive is addressed with
//   important yes|no   whether V must not be skipped
//   full N             the full archive's size in bytes
//   delta F N          0 to 64 lines: the size of the delta from version text F (kb/V/from/F.zip),
//                      each F once
//   notes W L          0 to 64 sections, newest first (W strictly descending as version numbers,
//                      none above V): the notes of version W in the L lines that follow, each "|"
//                      and the line's text (UTF-8, no control characters, no bidirectional
//                      overrides); a line beginning "- " is a list item
//   signature S        base64 of an ECDSA P-256 signature (r, s) by a key that signs release
//                      statements, over the bytes before this line with notes_subject(V) in front
//
// Numbers are decimals without leading zeros. A section's lines, each with its line feed
// (notes_size), hold at most max_version_notes + 1 bytes (the publisher's file of at most
// max_version_notes bytes, without a last line feed), all sections at most max_all_notes; the
// document at most max_notes_document_size.
// The subject names the document's kind and its version, so that no document passes for another
// version's, for a release statement, an archive or a delta, nor they for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "signature/ecdsa.hpp"

namespace kolbrin::update {

inline constexpr std::string_view release_notes_header = "KOLBRIN-NOTES 1";
inline constexpr std::size_t max_version_notes = 16 * 1024;
inline constexpr std::size_t max_all_notes = 64 * 1024;
inline constexpr std::size_t max_notes_sections = 64;
inline constexpr std::size_t max_notes_deltas = 64;
inline constexpr std::uint64_t max_notes_document_size = 96 * 1024;

// What the signature of V's notes document covers in front of its text: "KOLBRIN-NOTES-1", a zero
// byte, V, a zero byte.
std::string notes_subject(std::string_view version);

struct ReleaseNotes {
    struct Delta {
        std::string from;
        std::uint64_t size = 0;
        bool operator==(const Delta&) const = default;
    };
    struct Section {
        std::string version;
        std::vector<std::string> lines;
        bool operator==(const Section&) const = default;
    };
    std::string version;
    bool important = false;
    std::uint64_t full_size = 0;
    std::vector<Delta> deltas;
    std::vector<Section> sections;
    std::string signed_text; // the bytes before the signature line
    std::string signature;   // 64 bytes: r, then s
    bool operator==(const ReleaseNotes&) const = default;
};

// The document `text` holds; nullopt, with the line and the reason in `error`, for anything that
// breaks the form above (the signature is checked elsewhere, only its form here).
std::optional<ReleaseNotes> parse_release_notes(std::string_view text, base::ParseError* error = nullptr);
// The bytes of a section's lines, each with its line feed.
std::size_t notes_size(const ReleaseNotes::Section& section);
// The text before the signature line of `notes` (its own signed_text is not read).
std::string release_notes_text(const ReleaseNotes& notes);

// Why `text` cannot be a version's notes as a publisher writes them (not UTF-8, a control character
// other than a line break, a bidirectional override, more than max_version_notes bytes); nullopt
// where it can. Line breaks may be "\n" or "\r\n".
std::optional<std::string> notes_text_problem(std::string_view text);
// The lines of a version's notes from the publisher's file (checked by notes_text_problem): "\r\n"
// as "\n", trailing empty lines dropped.
std::vector<std::string> notes_lines(std::string_view text);

// V's notes document `text`, where it parses, is for V and is signed by one of `keys`; nullopt
// otherwise, with why in `why` (for the log).
std::optional<ReleaseNotes> verified_release_notes(std::string_view text, std::string_view version,
                                                   const std::vector<signature::PublicKey>& keys,
                                                   std::string* why = nullptr);

// "Größe des Downloads: 1,2 MB": 1 kB = 1000 bytes, 1 MB = 10^6, 1 GB = 10^9, rounded half up; one
// decimal for MB and GB, whole kB below 1 MB (at least 1 kB).
std::string download_size_text(std::uint64_t bytes);

} // namespace kolbrin::update
