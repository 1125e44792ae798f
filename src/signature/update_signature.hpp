// Portable code only: signed update archives.
//
// The signature travels in the archive's comment, which the extraction skips:
//   comment  = "KOLBRIN-SIGNATURE-1 " + base64(r || s), nothing else, ending the archive
//   message  = subject archive[0, end record + 20)
//   subject  = "KOLBRIN-UPDATE-1" 0x00 version-text 0x00                    (a full archive)
//            | "KOLBRIN-DELTA-1" 0x00 version-text 0x00 from-version-text 0x00  (a delta)
//            | "KOLBRIN-DELTA-2" 0x00 version-text 0x00 from-version-text 0x00  (a delta that
//              understands executables, kb/V/from/I.pe.zip)
//   ECDSA over P-256 with SHA-256.
// The version text is the one the version document gave, so a genuine older archive served
// under a newer number is refused; a delta is bound to both versions of its pair, and its
// subject never equals a full archive's (the prefixes differ in their first bytes), nor one of
// the other delta format's, so that none passes for another. Everything the extraction reads lies in the
// signed bytes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signature/ecdsa.hpp"
#include "zip/archive_check.hpp"
#include "zip/zip_reader.hpp"

namespace kolbrin::signature {

inline constexpr std::string_view signature_comment_prefix = "KOLBRIN-SIGNATURE-1 ";
inline constexpr std::string_view signed_message_prefix{"KOLBRIN-UPDATE-1\0", 17};
inline constexpr std::string_view delta_message_prefix{"KOLBRIN-DELTA-1\0", 16};
inline constexpr std::string_view executable_delta_message_prefix{"KOLBRIN-DELTA-2\0", 16};
// A release statement's signature covers its text before the signature line with this in front,
// so that it never passes for an archive's or a delta's, nor they for it.
inline constexpr std::string_view statement_message_prefix{"KOLBRIN-RELEASE-1\0", 18};
// A channel's statement (any channel but the default one) is signed under its own subject,
// "KOLBRIN-RELEASE-1 channel C" and a 0 byte, so that none passes for another channel's, nor for
// the default one's.
std::string statement_subject(std::string_view channel);

// What a signature binds an archive to. The version texts never hold a 0 byte (the updater
// asks for no delta of such texts, and no version number parses with one).
std::string full_archive_subject(std::string_view version_text);
// `format`: the delta's (delta/manifest.hpp), 1 or 2.
std::string delta_subject(std::string_view version_text, std::string_view from_version_text,
                          unsigned format = 1);

// Comma-separated public keys, each the base64 of a 65-byte uncompressed point; nullopt when
// any of them is malformed.
std::optional<std::vector<PublicKey>> parse_public_keys(std::string_view text);

// The bytes an archive's signature covers, in the order they are hashed; `archive_part` ends
// at the end record's comment-length field. Throws Failure when there is no end record.
struct SignedMessage {
    std::string prefix; // the subject
    std::string_view archive_part;
    zip::EndRecord end; // the archive's end record, found once
};
SignedMessage signed_message_for(std::string subject, std::span<const char> archive);
// A full archive's: signed_message_for(full_archive_subject(version_text), archive).
SignedMessage signed_message(std::string_view version_text, std::span<const char> archive);

// The signature's own check: refuses (throws Failure, kind signature) an archive whose comment
// is not exactly one signature by one of `keys` over the message for `version_text`. Returns
// where the end record starts: the bytes before it are signed (and the end record's fields).
std::size_t verify_update_signature(std::string_view version_text, std::span<const char> archive,
                                    const std::vector<PublicKey>& keys);
// The same for any subject.
std::size_t verify_signature_for(std::string_view subject, std::span<const char> archive,
                                 const std::vector<PublicKey>& keys);

// Whether `signature` (64 bytes: r, s) is one by any of `keys` over a release statement's signed
// text: the default channel's where `channel` is empty, else that channel's.
bool release_statement_signed(std::string_view signed_text, std::string_view signature,
                              const std::vector<PublicKey>& keys, std::string_view channel = {});
// The same for a text signed with `subject` in front (a version's notes document).
bool text_signed(std::string_view subject, std::string_view signed_text, std::string_view signature,
                 const std::vector<PublicKey>& keys);

// Refuses (throws Failure, kind signature) an archive whose entries or central directory, as
// `layout` has found them, reach beyond `end_record_offset`: the extraction must read nothing
// unsigned.
void check_signed_extent(const zip::ArchiveLayout& layout, std::size_t end_record_offset);

// The whole check of a downloaded archive: the signature, then the archive examined once, then
// its extent. Returns the layout every later step works from; throws Failure with the first
// fault (kind signature, or archive_damaged from the examination).
zip::ArchiveLayout check_update_signature(std::string_view version_text, std::span<const char> archive,
                                          const std::vector<PublicKey>& keys);
// The same for a delta from `from_version_text` to `version_text` in `format`.
zip::ArchiveLayout check_delta_signature(std::string_view version_text, std::string_view from_version_text,
                                         std::span<const char> archive, const std::vector<PublicKey>& keys,
                                         unsigned format = 1);

} // namespace kolbrin::signature
