// Bytes no compressor can shrink, the same for the same seed: stand-ins for a program's libraries.
#pragma once

#include <random>
#include <string>

namespace kolbrin::test_support {

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(random() & 0xFF);
    return out;
}

} // namespace kolbrin::test_support
