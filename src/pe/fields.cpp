// Portable code only.
#include "pe/fields.hpp"

#include <Zydis/Decoder.h>

#include <algorithm>

#include "pe/bytes.hpp"

namespace kolbrin::pe {
namespace {

constexpr std::uint16_t relocation_highlow = 3, relocation_dir64 = 10;
constexpr std::uint32_t pdata_entry_size = 12;
constexpr std::uint32_t export_directory_size = 40;
// More entries than any image has: beyond it a table is taken as damaged, and left out.
constexpr std::uint32_t max_export_entries = 1u << 24;

// The fields found so far, and which bytes of the file they take: a field over a taken byte is
// left out.
class Collected {
public:
    explicit Collected(std::size_t file_size) : taken_(file_size, false) {}
    void add(std::uint32_t offset, FieldKind kind, std::uint32_t base = 0) {
        const std::uint32_t size = field_size(kind);
        if (std::uint64_t{offset} + size > taken_.size()) return;
        for (std::uint32_t i = 0; i < size; ++i)
            if (taken_[offset + i]) return;
        for (std::uint32_t i = 0; i < size; ++i)
            taken_[offset + i] = true;
        fields_.push_back({offset, kind, base});
    }
    std::vector<Field> sorted() && {
        std::sort(fields_.begin(), fields_.end(),
                  [](const Field& a, const Field& b) { return a.offset < b.offset; });
        return std::move(fields_);
    }

private:
    std::vector<bool> taken_;
    std::vector<Field> fields_;
};

void add_relocations(const Image& image, const Bytes& b, Collected& out) {
    const auto table = image.file_offset(image.relocations.rva, image.relocations.size);
    if (!table) return;
    for (std::uint32_t at = 0; at + 8 <= image.relocations.size;) {
        const std::uint32_t page = b.u32(*table + at);
        const std::uint32_t block = b.u32(*table + at + 4);
        if (block < 8 || block > image.relocations.size - at) return; // damaged: the rest is left out
        for (std::uint32_t entry = 8; entry + 2 <= block; entry += 2) {
            const std::uint16_t e = b.u16(*table + at + entry);
            const std::uint16_t type = e >> 12;
            if (type != relocation_dir64 && type != relocation_highlow) continue;
            const FieldKind kind = type == relocation_dir64 ? FieldKind::dir64 : FieldKind::highlow;
            if (const auto offset = image.file_offset(page + (e & 0xFFFu), field_size(kind)))
                out.add(*offset, kind);
        }
        at += block;
    }
}

// The `.pdata` entries' fields; returns the begin addresses, where the sweep starts again.
std::vector<std::uint32_t> add_exception_table(const Image& image, const Bytes& b, Collected& out) {
    std::vector<std::uint32_t> begins;
    const auto table = image.file_offset(image.exceptions.rva, image.exceptions.size);
    if (!table) return begins;
    for (std::uint32_t at = 0; at + pdata_entry_size <= image.exceptions.size; at += pdata_entry_size) {
        begins.push_back(b.u32(*table + at));
        out.add(*table + at, FieldKind::pdata_begin);
        out.add(*table + at + 4, FieldKind::pdata_end);
        out.add(*table + at + 8, FieldKind::pdata_unwind);
    }
    std::sort(begins.begin(), begins.end());
    begins.erase(std::unique(begins.begin(), begins.end()), begins.end());
    return begins;
}

// The export directory's arrays of function and name addresses (where each lies whole in the file).
void add_exports(const Image& image, const Bytes& b, Collected& out) {
    const auto directory = image.file_offset(image.exports.rva, export_directory_size);
    if (!directory || image.exports.size < export_directory_size) return;
    const auto add_array = [&](std::uint32_t count, std::uint32_t rva) {
        if (count == 0 || count > max_export_entries) return;
        const auto array = image.file_offset(rva, count * 4);
        if (!array) return;
        for (std::uint32_t i = 0; i < count; ++i)
            out.add(*array + i * 4, FieldKind::export_rva);
    };
    add_array(b.u32(*directory + 20), b.u32(*directory + 28)); // functions
    add_array(b.u32(*directory + 24), b.u32(*directory + 32)); // names
}

// Go's function table (Go 1.18 and later, where the pcHeader's magic is 0xFFFFFFF1 or 0xFFFFFFF0,
// with 1-byte instructions and 8-byte pointers): the header, found at a 4-byte boundary of a
// section that is not executable (where no transform writes), gives the number of functions and
// where their table lies; each entry's offset of the function from the start of the code (the
// first executable section, as Go lays it out), and the same offset at the start of each
// function's record, are fields. Only a table whose entries ascend within the image is taken, the
// first one found.
void add_go_functions(const Image& image, const Bytes& b, Collected& out) {
    constexpr std::uint32_t header_size = 72, functions_at = 8, table_at = 64;
    constexpr std::uint64_t max_functions = 1u << 24;
    const Section* code = nullptr;
    for (const Section& s : image.sections)
        if (s.executable() && (code == nullptr || s.rva < code->rva)) code = &s;
    if (code == nullptr) return;
    for (const Section& s : image.sections) {
        if (s.executable()) continue;
        const std::uint32_t size = s.file_bytes();
        for (std::uint32_t at = 0; at + header_size <= size; at += 4) {
            const std::uint32_t header = s.raw_offset + at;
            const std::uint32_t magic = b.u32(header);
            if ((magic != 0xFFFFFFF1u && magic != 0xFFFFFFF0u) || b.u32(header + 4) != 0x08010000u) continue;
            const std::uint64_t functions = b.u64(header + functions_at);
            const std::uint64_t table_offset = b.u64(header + table_at);
            if (functions == 0 || functions > max_functions || table_offset > image.size_of_image) continue;
            const std::uint64_t table_rva = std::uint64_t{s.rva} + at + table_offset;
            const std::uint32_t table_size = static_cast<std::uint32_t>((functions + 1) * 8);
            if (table_rva > image.size_of_image) continue;
            const auto table = image.file_offset(static_cast<std::uint32_t>(table_rva), table_size);
            if (!table) continue;
            bool ascending = true;
            for (std::uint64_t i = 0; i <= functions && ascending; ++i) {
                const std::uint32_t entry = b.u32(*table + static_cast<std::uint32_t>(i) * 8);
                ascending = std::uint64_t{code->rva} + entry < image.size_of_image &&
                            (i == 0 || entry >= b.u32(*table + static_cast<std::uint32_t>(i - 1) * 8));
            }
            if (!ascending) continue;
            for (std::uint32_t i = 0; i <= functions; ++i) {
                out.add(*table + i * 8, FieldKind::go_entry, code->rva);
                if (i == functions) break;
                const std::uint64_t record = table_rva + b.u32(*table + i * 8 + 4);
                if (record >= image.size_of_image) continue;
                if (const auto offset = image.file_offset(static_cast<std::uint32_t>(record), 4))
                    out.add(*offset, FieldKind::go_entry, code->rva);
            }
            return;
        }
    }
}

// The linear sweep of one executable section.
void sweep(const ZydisDecoder& decoder, const Section& section, std::span<const std::uint8_t> file,
           const std::vector<std::uint32_t>& begins, Collected& out) {
    const std::uint32_t start = section.rva, end = section.rva + section.file_bytes();
    const std::uint8_t* code = file.data() + section.raw_offset;
    auto next = std::upper_bound(begins.begin(), begins.end(), start);
    ZydisDecodedInstruction instruction;
    for (std::uint32_t at = start; at < end;) {
        while (next != begins.end() && *next <= at)
            ++next;
        const std::uint32_t stop = next != begins.end() && *next < end ? *next : end;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, code + (at - start), end - at,
                                                        &instruction))) {
            ++at;
            continue;
        }
        const std::uint32_t after = at + instruction.length;
        if (after > stop) { // it would cross a function's start: decoding starts again there
            at = stop;
            continue;
        }
        const std::uint32_t offset = section.raw_offset + (at - start);
        for (const auto& imm : instruction.raw.imm)
            if (imm.is_relative && imm.size == 32) out.add(offset + imm.offset, FieldKind::rel32, after);
        if ((instruction.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0 && instruction.raw.modrm.mod == 0 &&
            instruction.raw.modrm.rm == 5 && instruction.raw.disp.size == 32)
            out.add(offset + instruction.raw.disp.offset, FieldKind::rip32, after);
        at = after;
    }
}

} // namespace

std::vector<Field> find_fields(const Image& image, std::span<const std::uint8_t> file) {
    const Bytes b{file};
    Collected out(file.size());
    add_relocations(image, b, out);
    const std::vector<std::uint32_t> begins = add_exception_table(image, b, out);
    add_exports(image, b, out);
    add_go_functions(image, b, out);
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    for (const Section& section : image.sections)
        if (section.executable() && section.raw_size != 0) sweep(decoder, section, file, begins, out);
    return std::move(out).sorted();
}

} // namespace kolbrin::pe
