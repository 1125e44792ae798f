// Portable code only.
#include "pe/image.hpp"

#include <algorithm>
#include <cstring>

#include "pe/bytes.hpp"

namespace kolbrin::pe {

std::optional<std::uint32_t> Image::file_offset(std::uint32_t rva, std::uint32_t size) const {
    const std::uint64_t end = std::uint64_t{rva} + size;
    if (end <= size_of_headers) return rva;
    for (const Section& s : sections)
        if (rva >= s.rva && end <= std::uint64_t{s.rva} + s.file_bytes()) return s.raw_offset + (rva - s.rva);
    return std::nullopt;
}

namespace {

constexpr std::uint16_t machine_x86_64 = 0x8664;
constexpr std::uint16_t optional_magic_pe32_plus = 0x20B;
constexpr std::size_t coff_header_size = 20;
constexpr std::size_t section_header_size = 40;
// The optional header of PE32+ up to its data directories, and the directories used here.
constexpr std::size_t optional_fixed_size = 112;
constexpr std::uint32_t export_directory = 0, exception_directory = 3, relocation_directory = 5;
// No image of a real program has more: the loader's own limit is 96.
constexpr std::uint16_t max_sections = 96;

std::optional<Image> refused(std::string* why, const char* reason) {
    if (why != nullptr) *why = reason;
    return std::nullopt;
}

} // namespace

std::optional<Image> read_image(std::span<const std::uint8_t> file, std::string* why) {
    const Bytes b{file};
    if (file.size() < 0x40 || b.u16(0) != 0x5A4D) return refused(why, "kein MZ-Kopf");
    const std::uint32_t pe = b.u32(0x3C);
    if (!b.holds(pe, 4 + coff_header_size) || b.u32(pe) != 0x00004550) return refused(why, "kein PE-Kopf");
    const std::size_t coff = pe + 4;
    if (b.u16(coff) != machine_x86_64) return refused(why, "nicht für x86-64");
    const std::uint16_t section_count = b.u16(coff + 2);
    const std::uint16_t optional_size = b.u16(coff + 16);
    const std::size_t optional = coff + coff_header_size;
    if (optional_size < optional_fixed_size || !b.holds(optional, optional_size))
        return refused(why, "optionaler Kopf zu kurz");
    if (b.u16(optional) != optional_magic_pe32_plus) return refused(why, "kein PE32+");
    if (section_count == 0 || section_count > max_sections)
        return refused(why, "ungültige Zahl der Abschnitte");

    Image image;
    image.image_base = b.u64(optional + 24);
    image.size_of_image = b.u32(optional + 56);
    image.size_of_headers = b.u32(optional + 60);
    const std::uint32_t directory_count = b.u32(optional + 108);
    const auto directory = [&](std::uint32_t index) {
        const std::size_t at = optional + optional_fixed_size + std::size_t{index} * 8;
        if (index >= directory_count || at + 8 > optional + optional_size) return Directory{};
        return Directory{b.u32(at), b.u32(at + 4)};
    };
    image.exports = directory(export_directory);
    image.exceptions = directory(exception_directory);
    image.relocations = directory(relocation_directory);

    const std::size_t table = optional + optional_size;
    if (!b.holds(table, std::size_t{section_count} * section_header_size))
        return refused(why, "Abschnittstabelle abgeschnitten");
    if (image.size_of_headers > file.size() ||
        image.size_of_headers < table + section_count * section_header_size)
        return refused(why, "ungültige Größe der Köpfe");
    std::uint32_t previous_end = 0;
    for (std::uint16_t i = 0; i < section_count; ++i) {
        const std::size_t at = table + std::size_t{i} * section_header_size;
        Section s;
        std::memcpy(s.name, file.data() + at, sizeof s.name);
        s.virtual_size = b.u32(at + 8);
        s.rva = b.u32(at + 12);
        s.raw_size = b.u32(at + 16);
        s.raw_offset = s.raw_size == 0 ? 0 : b.u32(at + 20);
        s.characteristics = b.u32(at + 36);
        // Sections follow each other in the image, after the headers, none overlapping.
        const std::uint32_t mapped = std::max(s.virtual_size, s.file_bytes());
        if (s.rva < image.size_of_headers || s.rva < previous_end ||
            std::uint64_t{s.rva} + mapped > image.size_of_image)
            return refused(why, "Abschnitte überlappen oder liegen außerhalb des Abbilds");
        if (s.raw_size != 0 && !b.holds(s.raw_offset, s.raw_size))
            return refused(why, "Abschnitt außerhalb der Datei");
        previous_end = s.rva + mapped;
        image.sections.push_back(s);
    }
    return image;
}

} // namespace kolbrin::pe
