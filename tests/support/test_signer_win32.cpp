// Win32 only.
#include "support/test_signer.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <stdexcept>
#include <vector>

namespace kolbrin::test_support {

struct TestSigner::State {
    BCRYPT_ALG_HANDLE ecdsa = nullptr;
    BCRYPT_ALG_HANDLE sha256 = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
};

TestSigner::TestSigner() : state_(std::make_unique<State>()) {
    // The chain stops at the first step that fails. A generated key pair cannot be used until it
    // is finalized, so that step comes last.
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&state_->ecdsa, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&state_->sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(::BCryptGenerateKeyPair(state_->ecdsa, &state_->key, 256, 0)) ||
        !BCRYPT_SUCCESS(::BCryptFinalizeKeyPair(state_->key, 0)))
        throw std::runtime_error("no test key");
}

// The key is destroyed before the provider it was made with is closed.
TestSigner::~TestSigner() {
    if (state_->key != nullptr) ::BCryptDestroyKey(state_->key);
    if (state_->ecdsa != nullptr) ::BCryptCloseAlgorithmProvider(state_->ecdsa, 0);
    if (state_->sha256 != nullptr) ::BCryptCloseAlgorithmProvider(state_->sha256, 0);
}

signature::PublicKey TestSigner::public_key() const {
    // The exported blob is a header followed by X and Y, 32 bytes each.
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    ULONG length = 0;
    ::BCryptExportKey(state_->key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(),
                      static_cast<ULONG>(blob.size()), &length, 0);
    signature::PublicKey key{};
    // CNG leaves out the byte that marks an uncompressed point, so it is put in front here: 1 + 64
    // bytes, the same form as the OpenSSL signer gives.
    key[0] = 0x04;
    std::copy(blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB) + 64,
              key.begin() + 1);
    return key;
}

signature::Signature TestSigner::sign(std::initializer_list<std::string_view> parts) const {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ::BCryptCreateHash(state_->sha256, &hash, nullptr, 0, nullptr, 0, 0);
    // The parts run into one hash, as if they were a single message. The cast is there because the
    // parameter is not const, though the data is only read.
    for (auto part : parts)
        ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(part.data())),
                         static_cast<ULONG>(part.size()), 0);
    UCHAR digest[32];
    ::BCryptFinishHash(hash, digest, sizeof digest, 0);
    ::BCryptDestroyHash(hash);
    // CNG signs the finished digest and writes r and s side by side, 32 bytes each, so no DER has
    // to be unpacked.
    signature::Signature raw{};
    ULONG length = 0;
    ::BCryptSignHash(state_->key, nullptr, digest, sizeof digest, raw.data(), static_cast<ULONG>(raw.size()),
                     &length, 0);
    return raw;
}

} // namespace kolbrin::test_support
