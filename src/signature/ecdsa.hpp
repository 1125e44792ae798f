// Portable interface to ECDSA over P-256 with SHA-256 (ecdsa_posix.cpp with OpenSSL's libcrypto,
// ecdsa_win32.cpp with CNG).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace kolbrin::signature {

// An uncompressed curve point: 0x04, X, Y.
using PublicKey = std::array<std::uint8_t, 65>;
// A raw signature: r, then s, 32 bytes each.
using Signature = std::array<std::uint8_t, 64>;

// Whether `signature` is a valid signature by `key` of the SHA-256 digest of the concatenated
// `parts`. Any failure of the platform's crypto counts as an invalid signature.
bool verify_p256_sha256(const PublicKey& key, std::initializer_list<std::string_view> parts,
                        const Signature& signature);

} // namespace kolbrin::signature
