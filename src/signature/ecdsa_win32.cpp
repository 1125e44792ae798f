// Win32 only: CNG (bcrypt).
#include "signature/ecdsa.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <vector>

namespace kolbrin::signature {
namespace {

// Verifies a P-256 signature with CNG in two steps: sha256 hashes the concatenated parts, then
// verify_p256_sha256 imports the key as a public-key blob and checks the signature over that
// digest. Provider closes its algorithm handle on every return path, while hash and key handles
// are destroyed by hand, before the provider they were made from goes away.
struct Provider {
    BCRYPT_ALG_HANDLE handle = nullptr;
    explicit Provider(const wchar_t* algorithm) {
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) handle = nullptr;
    }
    ~Provider() {
        if (handle != nullptr) ::BCryptCloseAlgorithmProvider(handle, 0);
    }
};

bool sha256(std::initializer_list<std::string_view> parts, std::uint8_t (&digest)[32]) {
    Provider provider(BCRYPT_SHA256_ALGORITHM);
    if (provider.handle == nullptr) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider.handle, &hash, nullptr, 0, nullptr, 0, 0))) return false;
    bool ok = true;
    for (std::string_view part : parts) {
        // BCryptHashData takes at most 4 GiB at a time.
        for (std::size_t at = 0; ok && at < part.size(); at += 0x40000000) {
            // A part of 0xA0000000 bytes goes in as 0x40000000, 0x40000000 and 0x20000000; an
            // empty part makes no call.
            const ULONG n = static_cast<ULONG>(std::min<std::size_t>(part.size() - at, 0x40000000));
            ok = BCRYPT_SUCCESS(
                ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(part.data() + at)), n, 0));
        }
    }
    // A failed step skips the finish but still reaches the destroy call below. `digest` may be
    // used only when the result is true.
    ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
    ::BCryptDestroyHash(hash);
    return ok;
}

} // namespace

bool verify_p256_sha256(const PublicKey& key, std::initializer_list<std::string_view> parts,
                        const Signature& signature) {
    // The blob below has no place for the leading format byte, so a wrong one would go unnoticed
    // after this point.
    if (key[0] != 0x04) return false;
    std::uint8_t digest[32];
    if (!sha256(parts, digest)) return false;

    Provider provider(BCRYPT_ECDSA_P256_ALGORITHM);
    if (provider.handle == nullptr) return false;
    // The header is followed by X and Y, cbKey = 32 bytes each, which is key[1] to key[64].
    std::vector<std::uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
    header->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    header->cbKey = 32;
    std::copy(key.begin() + 1, key.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB));
    BCRYPT_KEY_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptImportKeyPair(provider.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle,
                                              blob.data(), static_cast<ULONG>(blob.size()), 0)))
        return false;
    // CNG takes r and s as raw bytes, so the signature needs no re-encoding. The status is kept so
    // that the key handle is destroyed before returning.
    const NTSTATUS status =
        ::BCryptVerifySignature(handle, nullptr, digest, sizeof digest, const_cast<PUCHAR>(signature.data()),
                                static_cast<ULONG>(signature.size()), 0);
    ::BCryptDestroyKey(handle);
    return BCRYPT_SUCCESS(status);
}

} // namespace kolbrin::signature
