// libFuzzer target: an executable of a release is read as outside input. Whatever the file holds,
// an image that is read has its sections within the file, and its fields lie within the file, in
// order, none overlapping another, each of the size of its kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pe/fields.hpp"
#include "pe/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin;
    const std::span<const std::uint8_t> file(data, size);
    const auto image = pe::read_image(file);
    if (!image) return 0;
    for (const pe::Section& s : image->sections)
        if (s.raw_size != 0 && std::uint64_t{s.raw_offset} + s.raw_size > size) std::abort();
    std::uint64_t end = 0;
    for (const pe::Field& f : pe::find_fields(*image, file)) {
        if (f.offset < end) std::abort();
        end = std::uint64_t{f.offset} + pe::field_size(f.kind);
        if (end > size) std::abort();
    }
    return 0;
}
