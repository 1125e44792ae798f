// Portable interface to the system's random numbers for secrets and identifiers
// (random_posix.cpp: libcrypto's generator; random_win32.cpp: CNG's).
#pragma once

#include <cstdint>
#include <span>

namespace kolbrin::base {

// Fills `out` with random bytes fit for a key; throws Failure when the system has none to give.
void random_bytes(std::span<std::uint8_t> out);

} // namespace kolbrin::base
