// Portable code only: the rewrites of an image's reference fields that a delta between two
// releases of an executable is made of.
//   - A field's target is the RVA it refers to: for rel32 and rip32 the end of its instruction
//     plus the displacement; for dir64 and highlow the address less the image base; the others
//     hold RVAs themselves.
//   - The unit of a place is the `.pdata` entry [begin, end) that holds it, where one does.
//   - The transform of a file writes each rel32 and rip32 field whose target lies outside its own
//     unit as that target (an RVA, 4 bytes): a call to a function that moved then reads the same in
//     both releases wherever the function went. A field whose target lies within its own unit keeps
//     its displacement, which code moved as a whole keeps too.
//   - The restore reads each such field back: a value that, taken as a displacement, lands within
//     the field's own unit is one; any other is a target. Where that reading would be wrong (a
//     target that, taken as a displacement, happens to land there too), or where rewriting a field
//     would change what the sweep finds (a byte that does not decode, whose neighbours then do),
//     the transform leaves the field as it was and lists it, and the restore leaves the listed
//     fields alone.
//   - The projection of an old file writes every field as the new release is expected to hold it
//     in its transformed file: each target moved by a shift map (old RVAs to new ones), absolute
//     addresses against the new image base, by the same rules (the old file's units deciding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pe/fields.hpp"
#include "pe/image.hpp"

namespace kolbrin::pe {

// Where each old RVA stands in the new release: from each breakpoint (ascending) up to the next,
// RVAs move by its shift; before the first they stay.
struct ShiftMap {
    struct Break {
        std::uint32_t from = 0;
        std::int64_t shift = 0;
        bool operator==(const Break&) const = default;
    };
    std::vector<Break> breaks;
    std::uint32_t moved(std::uint32_t rva) const;
    bool operator==(const ShiftMap&) const = default;
};

// The `.pdata` units of an image, for the question which unit holds a place.
class Units {
public:
    Units(const Image& image, std::span<const std::uint8_t> file);
    // The unit [begin, end) that holds `rva`; {0, 0} where none does.
    std::pair<std::uint32_t, std::uint32_t> of(std::uint32_t rva) const;

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> units_; // ascending, none overlapping
};

// The RVA of a field's place in the image.
std::uint32_t field_rva(const Image& image, const Field& field);
// A field's target, as above, from the value `file` holds.
std::uint32_t field_target(const Image& image, std::span<const std::uint8_t> file, const Field& field);

struct Transformed {
    std::string bytes;
    std::vector<std::uint32_t> left; // offsets of the rel32 and rip32 fields left as they were
};
// The transform of `file` (its image and fields found), and its restore (the transformed file's
// image and fields), which works in place: `file` is the transformed file, and becomes the
// original.
Transformed transform(const Image& image, std::span<const std::uint8_t> file,
                      const std::vector<Field>& fields);
void restore(const Image& image, std::string& file, const std::vector<Field>& fields,
             const std::vector<std::uint32_t>& left);

// The projection of an old file: its fields rewritten by `map`, as the transform of the new
// release (of image base `new_base`) would hold them.
std::string project(const Image& old_image, std::span<const std::uint8_t> old_file,
                    const std::vector<Field>& fields, const ShiftMap& map, std::uint64_t new_base);

} // namespace kolbrin::pe
