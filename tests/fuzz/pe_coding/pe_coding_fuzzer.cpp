// libFuzzer target: the shift map and the offset list of a delta are read as outside input.
// Whatever they hold, what is read is ordered and within its bounds, and is written back as the
// very bytes it was read from (each form has one spelling).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pe/coding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto map = pe::decode_map(text)) {
        for (std::size_t i = 1; i < map->breaks.size(); ++i)
            if (map->breaks[i].from <= map->breaks[i - 1].from) std::abort();
        if (pe::encode_map(*map) != text) std::abort();
    }
    if (const auto offsets = pe::decode_offsets(text, 1u << 20)) {
        for (std::size_t i = 0; i < offsets->size(); ++i)
            if ((*offsets)[i] >= 1u << 20 || (i > 0 && (*offsets)[i] <= (*offsets)[i - 1])) std::abort();
        if (pe::encode_offsets(*offsets) != text) std::abort();
    }
    return 0;
}
