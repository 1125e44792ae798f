// POSIX only: random bytes from libcrypto, seeded by the kernel.
#include <openssl/rand.h>

#include "base/failure.hpp"
#include "base/random.hpp"

namespace kolbrin::base {

void random_bytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw Failure("Der Zufallsgenerator des Systems liefert nichts");
}

} // namespace kolbrin::base
