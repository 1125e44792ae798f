// Linux only (OpenSSL).
#include "tools/signing.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <vector>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "signature/update_signature.hpp"
#include "zip/zip_reader.hpp"

namespace kolbrin::tools {

std::string public_key_setting(EVP_PKEY* key) {
    unsigned char point[65];
    std::size_t length = 0;
    // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes. A compressed one (33 bytes) fails
    // the length test, and a point of a larger curve does not fit the buffer, so the call itself
    // fails.
    if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point, &length) != 1 ||
        length != 65)
        throw Error{"the key is not a P-256 key"};
    return base::base64_encode(std::span<const std::uint8_t>(point, length));
}

std::string generate_key(const std::string& path) {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) throw Error{"cannot generate a key"};
    // public_key_setting below takes only the 65-byte form, so the format is set before the point
    // is exported.
    EVP_PKEY_set_utf8_string_param(key.get(), "point-format", "uncompressed");
    // The mode is given at creation, so the file is closed to other users before any key byte is
    // in it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) throw Error{"cannot create " + path + ": " + std::strerror(errno)};
    std::FILE* out = ::fdopen(fd, "w");
    const bool written =
        out != nullptr && PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out != nullptr) std::fclose(out);
    if (!written) throw Error{"cannot write " + path};
    return public_key_setting(key.get());
}

Key load_private_key(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) throw Error{"cannot read " + path + ": " + std::strerror(errno)};
    // With no callback given, OpenSSL asks on the terminal for the passphrase of an encrypted key.
    Key key(PEM_read_PrivateKey(in, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(in);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
        throw Error{path + " holds no EC private key"};
    public_key_setting(key.get()); // P-256 only
    return key;
}

std::array<std::uint8_t, 64> sign_parts(EVP_PKEY* key, std::initializer_list<std::string_view> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        throw Error{"cannot sign"};
    // The parts are hashed one after another, so the signature is that of their concatenation, and
    // a large archive need not be copied behind its prefix.
    for (const std::string_view part : parts)
        if (EVP_DigestSignUpdate(md.get(), part.data(), part.size()) != 1) throw Error{"cannot sign"};
    // The first call only asks for the largest possible length. The second signs and sets
    // der_length to the real one, which may be smaller, so the parser below gets der_length and
    // not der.size().
    std::size_t der_length = 0;
    if (EVP_DigestSignFinal(md.get(), nullptr, &der_length) != 1) throw Error{"cannot sign"};
    std::vector<unsigned char> der(der_length);
    if (EVP_DigestSignFinal(md.get(), der.data(), &der_length) != 1) throw Error{"cannot sign"};
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_length)), ECDSA_SIG_free);
    std::array<std::uint8_t, 64> raw;
    // DER drops leading zero bytes, while the raw form has fixed places: r in bytes 0 to 31, s in
    // 32 to 63. A 31-byte r is therefore padded with one zero in front.
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
        throw Error{"cannot sign"};
    return raw;
}

std::string signed_for(EVP_PKEY* key, std::string subject, std::string archive, const std::string& name) {
    signature::SignedMessage m;
    try {
        m = signature::signed_message_for(std::move(subject), {archive.data(), archive.size()});
    } catch (const base::Failure&) {
        // main catches only Error, so the library's Failure is turned into one here.
        throw Error{name + " has no ZIP end record"};
    }
    const auto raw = sign_parts(key, {m.prefix, m.archive_part});
    // The archive is moved away only now, after the signature over its bytes is made.
    return zip::with_comment(std::move(archive),
                             std::string(signature::signature_comment_prefix) + base::base64_encode(raw));
}

} // namespace kolbrin::tools
