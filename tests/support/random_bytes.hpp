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

// A download's stand-in: bytes of a pattern without repeats nearby, so that a part lost, doubled
// or shifted (a resume at the wrong offset) shows.
inline std::string patterned_bytes(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 2654435761u) >> 13);
    return out;
}

} // namespace kolbrin::test_support
