// The publisher's keys and signatures (Linux, OpenSSL): ECDSA over P-256 with SHA-256, written as
// the updater reads them (signature/update_signature.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace kolbrin::tools {

// A failure of the publisher's tool, with its message in English (the publisher's language).
struct Error {
    std::string message;
};

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A new P-256 key written to `path` (mode 0600, never over an existing file); its public half as
// the setting the updater is built with.
std::string generate_key(const std::string& path);
// The private key in `path` (PEM); throws Error for anything but a P-256 key.
Key load_private_key(const std::string& path);
// The public half as the updater's setting: base64 of the 65-byte uncompressed point.
std::string public_key_setting(EVP_PKEY* key);

// The raw signature (r, then s) over the parts in order.
std::array<std::uint8_t, 64> sign_parts(EVP_PKEY* key, std::initializer_list<std::string_view> parts);

// `archive` with the signature over `subject` and its bytes as its comment (replacing any comment
// it had); `name` is what a failure calls it.
std::string signed_for(EVP_PKEY* key, std::string subject, std::string archive, const std::string& name);

} // namespace kolbrin::tools
