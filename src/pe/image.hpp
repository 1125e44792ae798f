// Portable code only: the layout of an x86-64 PE image (an EXE or a DLL of 64-bit Windows) as a
// delta between two releases needs it: the image base, the sections and where each lies in the
// file, and the data directories whose entries hold addresses (exports, the exception table
// `.pdata`, the base relocations). Read from the headers only, never by the file's name, and as
// outside input: every offset and size is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kolbrin::pe {

struct Section {
    char name[8] = {};
    std::uint32_t rva = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_offset = 0; // in the file
    std::uint32_t raw_size = 0;   // in the file
    std::uint32_t characteristics = 0;

    bool executable() const { return (characteristics & 0x20000000u) != 0; } // IMAGE_SCN_MEM_EXECUTE
    // The bytes of the section that the file holds and the image maps: the smaller of both sizes
    // (a virtual size of 0, as some linkers write, is the size in the file).
    std::uint32_t file_bytes() const {
        return virtual_size == 0 || raw_size < virtual_size ? raw_size : virtual_size;
    }
};

// A data directory: where its table lies in the image (an RVA) and how long it is; zero for none.
struct Directory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

struct Image {
    std::uint64_t image_base = 0;
    std::uint32_t size_of_image = 0;
    std::uint32_t size_of_headers = 0;
    std::vector<Section> sections; // in the order of the section table
    Directory exports, exceptions, relocations;

    // The file offset of `size` bytes at `rva`, where one section (or the headers) holds them all in
    // the file; nullopt otherwise.
    std::optional<std::uint32_t> file_offset(std::uint32_t rva, std::uint32_t size) const;
};

// The image the file holds, where it is a PE32+ image for x86-64 (machine 0x8664) whose headers,
// section table and sections lie within the file; nullopt otherwise, with why in `why`.
std::optional<Image> read_image(std::span<const std::uint8_t> file, std::string* why = nullptr);

} // namespace kolbrin::pe
