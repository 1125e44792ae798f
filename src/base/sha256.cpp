// Portable code only.
#include "base/sha256.hpp"

#include "base/numbers.hpp"

namespace kolbrin::base {

// Hashes a whole text in one call through the Sha256 class, and turns digests into hexadecimal
// text and back, two digits a byte with the high half first.
Sha256Digest sha256(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

bool from_hex(std::string_view hex, Sha256Digest& digest) {
    if (hex.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        // Lower case only, so that each digest has one spelling.
        const int high = hex_digit(hex[2 * i], false), low = hex_digit(hex[2 * i + 1], false);
        // Bytes before the bad digit are already written, so digest is meaningful only after true.
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

} // namespace kolbrin::base
