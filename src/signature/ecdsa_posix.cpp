// POSIX only: OpenSSL's libcrypto.
#include "signature/ecdsa.hpp"

#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace kolbrin::signature {
namespace {

// Verifies a raw P-256 signature through libcrypto's EVP interface. load_key turns the 65-byte
// point into an EVP_PKEY, the two halves of the signature are re-encoded as DER, and the parts are
// streamed in order into one SHA-256 verification. Owned ties an object to its free function, so
// early returns release it; OPENSSL_free is a macro and cannot be a template argument, hence
// free_der.
void free_der(unsigned char* p) {
    OPENSSL_free(p);
}

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)> using Owned = std::unique_ptr<T, Deleter<Free>>;

// Null on any failure. The builder keeps only a pointer to the key bytes until
// OSSL_PARAM_BLD_to_param copies them, so `key` must live until then.
Owned<EVP_PKEY, EVP_PKEY_free> load_key(const PublicKey& key) {
    Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    if (!build ||
        !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, key.data(), key.size()))
        return nullptr;
    Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* loaded = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &loaded, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Owned<EVP_PKEY, EVP_PKEY_free>(loaded);
}

} // namespace

bool verify_p256_sha256(const PublicKey& key, std::initializer_list<std::string_view> parts,
                        const Signature& signature) {
    auto pkey = load_key(key);
    if (!pkey) return false;
    // libcrypto takes the signature DER-encoded.
    Owned<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds; before that they are freed by hand,
    // and BN_free accepts null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_length <= 0) return false;
    Owned<unsigned char, free_der> der_owned(der);

    Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) return false;
    for (std::string_view part : parts)
        if (EVP_DigestVerifyUpdate(md.get(), part.data(), part.size()) != 1) return false;
    // 1 means a match, 0 a mismatch, and errors may be negative, so the result is compared with 1
    // and not used as a truth value.
    return EVP_DigestVerifyFinal(md.get(), der, static_cast<std::size_t>(der_length)) == 1;
}

} // namespace kolbrin::signature
