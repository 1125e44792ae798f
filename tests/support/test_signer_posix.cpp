// POSIX only.
#include "support/test_signer.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

namespace kolbrin::test_support {

struct TestSigner::State {
    EVP_PKEY* key = nullptr;
};

TestSigner::TestSigner() : state_(std::make_unique<State>()) {
    state_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (state_->key == nullptr) throw std::runtime_error("no test key");
    // Makes public_key() export 65 bytes: 0x04, then X and Y of 32 bytes each.
    EVP_PKEY_set_utf8_string_param(state_->key, "point-format", "uncompressed");
}

TestSigner::~TestSigner() {
    EVP_PKEY_free(state_->key);
}

signature::PublicKey TestSigner::public_key() const {
    signature::PublicKey key{};
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(state_->key, "encoded-pub-key", key.data(), key.size(), &length);
    return key;
}

// Hashes the parts one after another, so the signature is that of their concatenation, then turns
// OpenSSL's DER form into the raw r and s.
signature::Signature TestSigner::sign(std::initializer_list<std::string_view> parts) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, state_->key);
    for (auto part : parts)
        EVP_DigestSignUpdate(md, part.data(), part.size());
    std::size_t length = 0;
    // Without a buffer this gives only the largest size; the second call sets the real length,
    // which can be smaller.
    EVP_DigestSignFinal(md, nullptr, &length);
    std::vector<unsigned char> der(length);
    EVP_DigestSignFinal(md, der.data(), &length);
    EVP_MD_CTX_free(md);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    signature::Signature raw{};
    // DER integers vary in length, so each is padded with leading zeros to 32 bytes: r in bytes 0
    // to 31, s in 32 to 63. Both still belong to `sig`.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
}

} // namespace kolbrin::test_support
