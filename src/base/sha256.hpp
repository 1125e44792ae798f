// Portable interface to SHA-256 from the platform's crypto library (sha256_posix.cpp: libcrypto;
// sha256_win32.cpp: CNG), for what the installation records of every file it installs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kolbrin::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A hash being computed. Not thread-safe; one per file.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(const char* data, std::size_t size);
    // The digest of everything given; the hash is spent afterwards.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view data);
// Lower-case hexadecimal digits of the bytes (64 of a digest), and a digest's back (false for anything
// else).
std::string to_hex(std::span<const std::uint8_t> bytes);
bool from_hex(std::string_view hex, Sha256Digest& digest);

} // namespace kolbrin::base
