// Portable code only: the reference fields of an x86-64 PE image, the places whose value is an
// address that moves when code or data before it grows or shrinks. Found from the file's structure,
// never from the value of a field found, with one exception: the sweep starts again at the `.pdata`
// begin addresses, so a file whose fields were rewritten yields the same list once its `.pdata`
// entries hold their own values again. The fields:
//   - the base relocations (DIR64: 8 bytes, HIGHLOW: 4) of the relocation directory;
//   - `.pdata`, the exception table: each entry's begin, end and unwind information (RVAs);
//   - the export directory's function and name addresses (RVAs);
//   - in the executable sections, a linear sweep with Zydis's decoder that records every branch or
//     call with a 32-bit displacement (rel32) and every 32-bit RIP-relative operand. The sweep
//     starts at each section's start and again at each `.pdata` begin address in it, where an
//     instruction would cross one, and skips one byte where no instruction decodes.
// A field that would overlap one found before is left out: relocations, then `.pdata`, then the
// exports, then the sweep. The list is what a delta's format is built on: a change to what is found
// is a change of that format.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pe/image.hpp"

namespace kolbrin::pe {

enum class FieldKind : std::uint8_t {
    rel32 = 1,       // the displacement of a relative branch or call, from the instruction's end
    rip32 = 2,       // a RIP-relative operand's displacement, from the instruction's end
    dir64 = 3,       // an absolute address (the image base and an RVA), 8 bytes
    highlow = 4,     // an absolute address, 4 bytes
    pdata_begin = 5, // RVAs, 4 bytes each
    pdata_end = 6,
    pdata_unwind = 7,
    export_rva = 8,
    go_entry = 9, // a Go function's entry as an offset from the start of the code, 4 bytes
};

struct Field {
    std::uint32_t offset = 0; // in the file
    FieldKind kind = FieldKind::rel32;
    // For rel32 and rip32: the RVA of the instruction's end, which the displacement counts from;
    // for go_entry: the RVA of the start of the code.
    std::uint32_t base = 0;
    bool operator==(const Field&) const = default;
};

// The field's size in the file.
constexpr std::uint32_t field_size(FieldKind kind) {
    return kind == FieldKind::dir64 ? 8 : 4;
}

// Every reference field of `image` in `file`, ordered by offset, none overlapping another.
std::vector<Field> find_fields(const Image& image, std::span<const std::uint8_t> file);

} // namespace kolbrin::pe
