// Portable code only: base64 (RFC 4648, the standard alphabet, padded).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: padded to a multiple of four, no other characters, no stray bits; nullopt otherwise.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace kolbrin::base
