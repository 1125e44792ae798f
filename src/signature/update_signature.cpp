// Portable code only.
#include "signature/update_signature.hpp"

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "zip/archive_check.hpp"
#include "zip/zip_reader.hpp"

namespace kolbrin::signature {
namespace {

// Checks that update archives, deltas and release statements carry an ECDSA signature by one of
// the given keys, each kind over its own subject. For an archive, a subject builder feeds
// verify_signature_for, which takes the signature out of the zip comment, rebuilds the signed
// message and returns the end record's offset. The archive is then examined, and
// check_signed_extent holds the resulting layout against that offset. A bad signature throws on
// the archive path, whereas the text functions return false.
constexpr const char* unsigned_archive = "Das Update-Archiv ist nicht signiert";
constexpr const char* invalid_signature = "Die Signatur des Update-Archivs ist ungültig";

} // namespace

// Blank text gives an empty list, not nullopt, and one trailing comma is accepted: "K," holds one
// key. An empty item before another, as in "K,,L", does not decode to 65 bytes and fails the whole
// list.
std::optional<std::vector<PublicKey>> parse_public_keys(std::string_view text) {
    std::vector<PublicKey> keys;
    while (!base::trim_blanks(text).empty()) {
        const std::size_t comma = text.find(',');
        const auto bytes = base::base64_decode(base::trim_blanks(text.substr(0, comma)));
        if (!bytes || bytes->size() != 65 || (*bytes)[0] != 0x04) return std::nullopt;
        PublicKey key;
        std::copy(bytes->begin(), bytes->end(), key.begin());
        keys.push_back(key);
        // npos + 1 would wrap to 0 and hand back the same last key forever, so the last item
        // empties `text` explicitly.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return keys;
}

// The prefix's 17 bytes already include its own 0 byte: version "1.2" gives 17 + 3 + 1 = 21 bytes.
std::string full_archive_subject(std::string_view version_text) {
    return std::string(signed_message_prefix) + std::string(version_text) + '\0';
}

// The 0 byte between the texts keeps pairs apart: without it, "1.1" from "2" and "1." from "12"
// would both read "1.12".
std::string delta_subject(std::string_view version_text, std::string_view from_version_text,
                          unsigned format) {
    return std::string(format == 2 ? executable_delta_message_prefix : delta_message_prefix) +
           std::string(version_text) + '\0' + std::string(from_version_text) + '\0';
}

// `archive_part` is a view into `archive`, whose bytes must outlive the result. The message stops
// before the comment length, so writing the signature into the comment leaves the signed bytes
// unchanged.
SignedMessage signed_message_for(std::string subject, std::span<const char> archive) {
    SignedMessage m;
    m.end = zip::find_end_record(archive);
    m.prefix = std::move(subject);
    m.archive_part = std::string_view(archive.data(), m.end.comment_length_offset());
    return m;
}

SignedMessage signed_message(std::string_view version_text, std::span<const char> archive) {
    return signed_message_for(full_archive_subject(version_text), archive);
}

std::size_t verify_update_signature(std::string_view version_text, std::span<const char> archive,
                                    const std::vector<PublicKey>& keys) {
    return verify_signature_for(full_archive_subject(version_text), archive, keys);
}

std::size_t verify_signature_for(std::string_view subject, std::span<const char> archive,
                                 const std::vector<PublicKey>& keys) {
    const SignedMessage m = signed_message_for(std::string(subject), archive);
    const zip::EndRecord& end = m.end;
    // The comment is the signature and nothing else, and the archive ends with it.
    const std::string_view comment(archive.data() + end.comment_offset(),
                                   archive.size() - end.comment_offset());
    // `comment` runs to the archive's real end, so this ties the unsigned length field to the
    // bytes present: a recorded 108 with 110 bytes following is refused. A comment shorter than
    // the prefix merely compares unequal, as substr clamps its count.
    if (comment.size() != end.comment_length ||
        comment.substr(0, signature_comment_prefix.size()) != signature_comment_prefix)
        throw base::Failure(unsigned_archive, base::FailureKind::signature);
    const auto raw = base::base64_decode(comment.substr(signature_comment_prefix.size()));
    // The length must be settled before the copy, which fills a fixed 64-byte array.
    if (!raw || raw->size() != 64) throw base::Failure(invalid_signature, base::FailureKind::signature);
    Signature signature;
    std::copy(raw->begin(), raw->end(), signature.begin());
    bool trusted = false;
    // One matching key is enough, and later ones are then skipped. With an empty `keys`, `trusted`
    // stays false and the archive is refused.
    for (const PublicKey& key : keys)
        trusted = trusted || verify_p256_sha256(key, {m.prefix, m.archive_part}, signature);
    if (!trusted) throw base::Failure(invalid_signature, base::FailureKind::signature);
    return end.offset;
}

// The two forms part at the byte after "RELEASE-1": a 0 for the default channel, a space for a
// named one.
std::string statement_subject(std::string_view channel) {
    if (channel.empty()) return std::string(statement_message_prefix);
    return "KOLBRIN-RELEASE-1 channel " + std::string(channel) + '\0';
}

bool release_statement_signed(std::string_view signed_text, std::string_view signature,
                              const std::vector<PublicKey>& keys, std::string_view channel) {
    return text_signed(statement_subject(channel), signed_text, signature, keys);
}

// `signature` is the raw 64 bytes here, not base64 as in an archive's comment.
bool text_signed(std::string_view subject, std::string_view signed_text, std::string_view signature,
                 const std::vector<PublicKey>& keys) {
    if (signature.size() != 64) return false;
    Signature raw;
    std::copy(signature.begin(), signature.end(), raw.begin());
    for (const PublicKey& key : keys)
        if (verify_p256_sha256(key, {subject, signed_text}, raw)) return true;
    return false;
}

// Equality passes, since the extent is an end offset: with the end record at 5000, an extent of
// 5000 is accepted and 5001 refused.
void check_signed_extent(const zip::ArchiveLayout& layout, std::size_t end_record_offset) {
    // What the extraction reads must be what was signed.
    if (layout.extent > end_record_offset)
        throw base::Failure(invalid_signature, base::FailureKind::signature);
}

zip::ArchiveLayout check_update_signature(std::string_view version_text, std::span<const char> archive,
                                          const std::vector<PublicKey>& keys) {
    // The signature comes first, so the archive's entries are examined only once their bytes are
    // known to be signed.
    const std::size_t signed_end = verify_update_signature(version_text, archive, keys);
    zip::ArchiveLayout layout = zip::examine_archive(archive);
    check_signed_extent(layout, signed_end);
    return layout;
}

zip::ArchiveLayout check_delta_signature(std::string_view version_text, std::string_view from_version_text,
                                         std::span<const char> archive, const std::vector<PublicKey>& keys,
                                         unsigned format) {
    const std::size_t signed_end =
        verify_signature_for(delta_subject(version_text, from_version_text, format), archive, keys);
    zip::ArchiveLayout layout = zip::examine_archive(archive);
    check_signed_extent(layout, signed_end);
    return layout;
}

} // namespace kolbrin::signature
