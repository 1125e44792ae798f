// Portable code only.
#include "signature/update_signature.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "zip/update_archive.hpp"
#include "zip/zip_reader.hpp"

namespace kolbrin::exchange {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* unsigned_archive = "Das Update-Archiv ist nicht signiert";
constexpr const char* invalid_signature = "Die Signatur des Update-Archivs ist ungültig";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                                (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// Strict: padded to a multiple of four, no other characters, no stray bits.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=') return std::nullopt;
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = k >= 4 - pad ? 0 : value_of(text[i + k]);
            if (v < 0) return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::optional<std::vector<PublicKey>> parse_public_keys(std::string_view text) {
    std::vector<PublicKey> keys;
    while (!trim_blanks(text).empty()) {
        const std::size_t comma = text.find(',');
        const auto bytes = base64_decode(trim_blanks(text.substr(0, comma)));
        if (!bytes || bytes->size() != 65 || (*bytes)[0] != 0x04) return std::nullopt;
        PublicKey key;
        std::copy(bytes->begin(), bytes->end(), key.begin());
        keys.push_back(key);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return keys;
}

SignedMessage signed_message(std::string_view version_text, std::span<const char> archive) {
    const EndRecord end = find_end_record(archive);
    SignedMessage m;
    m.prefix = std::string(signed_message_prefix) + std::string(version_text) + '\0';
    m.comment_offset = end.offset + 20;
    m.archive_part = std::string_view(archive.data(), m.comment_offset);
    return m;
}

void check_update_signature(std::string_view version_text, std::span<const char> archive,
                            const std::vector<PublicKey>& keys) {
    const SignedMessage m = signed_message(version_text, archive);
    const std::size_t end_offset = m.comment_offset - 20;
    const std::uint16_t comment_length = read_u16(archive, m.comment_offset);
    // The comment is the signature and nothing else, and the archive ends with it.
    const std::string_view comment(archive.data() + end_offset + 22, archive.size() - end_offset - 22);
    if (comment.size() != comment_length ||
        comment.substr(0, signature_comment_prefix.size()) != signature_comment_prefix)
        throw Failure(unsigned_archive);
    const auto raw = base64_decode(comment.substr(signature_comment_prefix.size()));
    if (!raw || raw->size() != 64) throw Failure(invalid_signature);
    Signature signature;
    std::copy(raw->begin(), raw->end(), signature.begin());
    bool trusted = false;
    for (const PublicKey& key : keys)
        trusted = trusted || verify_p256_sha256(key, {m.prefix, m.archive_part}, signature);
    if (!trusted) throw Failure(invalid_signature);
    // What the extraction reads must be what was signed.
    if (update_archive_extent(archive) > end_offset) throw Failure(invalid_signature);
}

} // namespace kolbrin::exchange
