// Win32 only: random bytes from CNG's system-preferred generator.
#include <windows.h>

#include <bcrypt.h>

#include "base/failure.hpp"
#include "base/random.hpp"

namespace kolbrin::base {

void random_bytes(std::span<std::uint8_t> out) {
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        throw Failure("Der Zufallsgenerator des Systems liefert nichts");
}

} // namespace kolbrin::base
