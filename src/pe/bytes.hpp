// Portable code only: little-endian fields of a file read at checked offsets, and a text seen as
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kolbrin::pe {

// The bytes of a text, as the readers of images take them.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Bytes {
    std::span<const std::uint8_t> data;

    // Whether `size` bytes at `at` lie within the data (without overflow).
    bool holds(std::uint64_t at, std::uint64_t size) const {
        return at <= data.size() && size <= data.size() - at;
    }
    // The fields; a field that does not lie within the data reads as 0.
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(value(at, 2)); }
    std::uint32_t u32(std::uint64_t at) const { return static_cast<std::uint32_t>(value(at, 4)); }
    std::uint64_t u64(std::uint64_t at) const { return value(at, 8); }

private:
    std::uint64_t value(std::uint64_t at, unsigned size) const {
        if (!holds(at, size)) return 0;
        std::uint64_t v = 0;
        for (unsigned i = size; i-- > 0;)
            v = v << 8 | data[static_cast<std::size_t>(at) + i];
        return v;
    }
};

} // namespace kolbrin::pe
