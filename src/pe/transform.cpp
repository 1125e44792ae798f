// Portable code only.
#include "pe/transform.hpp"

#include <algorithm>

#include "pe/bytes.hpp"

namespace kolbrin::pe {

std::uint32_t ShiftMap::moved(std::uint32_t rva) const {
    const auto after = std::upper_bound(breaks.begin(), breaks.end(), rva,
                                        [](std::uint32_t r, const Break& b) { return r < b.from; });
    if (after == breaks.begin()) return rva;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(rva) + std::prev(after)->shift);
}

Units::Units(const Image& image, std::span<const std::uint8_t> file) {
    const Bytes b{file};
    const auto table = image.file_offset(image.exceptions.rva, image.exceptions.size);
    if (!table) return;
    for (std::uint32_t at = 0; at + 12 <= image.exceptions.size; at += 12) {
        const std::uint32_t begin = b.u32(*table + at), end = b.u32(*table + at + 4);
        if (begin < end) units_.emplace_back(begin, end);
    }
    std::sort(units_.begin(), units_.end());
    // Overlapping entries (a damaged table) are cut back to where the next one begins.
    for (std::size_t i = 0; i + 1 < units_.size(); ++i)
        units_[i].second = std::min(units_[i].second, units_[i + 1].first);
}

std::pair<std::uint32_t, std::uint32_t> Units::of(std::uint32_t rva) const {
    auto after = std::upper_bound(units_.begin(), units_.end(), std::make_pair(rva, UINT32_MAX));
    if (after == units_.begin()) return {0, 0};
    const auto& unit = *std::prev(after);
    return rva < unit.second ? unit : std::pair<std::uint32_t, std::uint32_t>{0, 0};
}

std::uint32_t field_rva(const Image& image, const Field& field) {
    for (const Section& s : image.sections)
        if (field.offset >= s.raw_offset && field.offset - s.raw_offset < s.file_bytes())
            return s.rva + (field.offset - s.raw_offset);
    return field.offset; // in the headers
}

namespace {

std::uint32_t get32(std::span<const std::uint8_t> file, std::uint32_t at) {
    return Bytes{file}.u32(at);
}

void put32(std::string& file, std::uint32_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        file[at + i] = static_cast<char>(value >> (8 * i));
}

void put64(std::string& file, std::uint32_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        file[at + i] = static_cast<char>(value >> (8 * i));
}

bool relative(FieldKind kind) {
    return kind == FieldKind::rel32 || kind == FieldKind::rip32;
}

bool within(std::pair<std::uint32_t, std::uint32_t> unit, std::uint32_t rva) {
    return rva >= unit.first && rva < unit.second;
}

} // namespace

std::uint32_t field_target(const Image& image, std::span<const std::uint8_t> file, const Field& field) {
    const Bytes b{file};
    switch (field.kind) {
    case FieldKind::rel32:
    case FieldKind::rip32:
        return field.base + b.u32(field.offset);
    case FieldKind::dir64:
        return static_cast<std::uint32_t>(b.u64(field.offset) - image.image_base);
    case FieldKind::highlow:
        return b.u32(field.offset) - static_cast<std::uint32_t>(image.image_base);
    case FieldKind::go_entry:
        return field.base + b.u32(field.offset);
    default:
        return b.u32(field.offset);
    }
}

namespace {

// The transform by the rules alone, the fields at `kept` (ascending) left as they are.
Transformed transform_once(const Image& image, std::span<const std::uint8_t> file,
                           const std::vector<Field>& fields, const Units& units,
                           const std::vector<std::uint32_t>& kept) {
    Transformed out{std::string(reinterpret_cast<const char*>(file.data()), file.size()), {}};
    for (const Field& field : fields) {
        if (!relative(field.kind)) continue;
        const std::uint32_t target = field_target(image, file, field);
        const auto unit = units.of(field_rva(image, field));
        if (within(unit, target)) continue; // it keeps its displacement
        // Left where the restore would read the target as a displacement, or where writing it
        // would change what the sweep finds.
        if (within(unit, field.base + target) || std::binary_search(kept.begin(), kept.end(), field.offset)) {
            out.left.push_back(field.offset);
            continue;
        }
        put32(out.bytes, field.offset, target);
    }
    return out;
}

// More rounds than code that decodes ever needs: beyond them no field is rewritten.
constexpr int max_transform_rounds = 64;

} // namespace

// The sweep of the transformed file must find the very fields of the original, or the restore
// would read others: where a rewritten field changed what decodes before it (a byte that does
// not decode, whose neighbours then do), the fields about the first difference are left as they
// were, and the sweep is made again.
Transformed transform(const Image& image, std::span<const std::uint8_t> file,
                      const std::vector<Field>& fields) {
    const Units units(image, file);
    std::vector<std::uint32_t> kept;
    for (int round = 0; round < max_transform_rounds; ++round) {
        Transformed out = transform_once(image, file, fields, units, kept);
        const std::vector<Field> found = find_fields(image, bytes_of(out.bytes));
        if (found == fields) return out;
        std::size_t first = 0;
        while (first < found.size() && first < fields.size() && found[first] == fields[first])
            ++first;
        const std::uint32_t at = std::min(first < found.size() ? found[first].offset : UINT32_MAX,
                                          first < fields.size() ? fields[first].offset : UINT32_MAX);
        // An instruction is at most 15 bytes: the fields a decode at the difference could read.
        const std::size_t before = kept.size();
        for (const Field& field : fields)
            if (relative(field.kind) && field.offset + 32 >= at && field.offset <= std::uint64_t{at} + 32)
                kept.push_back(field.offset);
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        if (kept.size() == before) break;
    }
    for (const Field& field : fields) // no rewrite that keeps the sweep: none at all
        if (relative(field.kind)) kept.push_back(field.offset);
    std::sort(kept.begin(), kept.end());
    return transform_once(image, file, fields, units, kept);
}

void restore(const Image& image, std::string& file, const std::vector<Field>& fields,
             const std::vector<std::uint32_t>& left) {
    const Units units(image, bytes_of(file));
    for (const Field& field : fields) {
        if (!relative(field.kind) || std::binary_search(left.begin(), left.end(), field.offset)) continue;
        const std::uint32_t value = get32(bytes_of(file), field.offset);
        if (within(units.of(field_rva(image, field)), field.base + value)) continue;
        put32(file, field.offset, value - field.base);
    }
}

std::string project(const Image& old_image, std::span<const std::uint8_t> old_file,
                    const std::vector<Field>& fields, const ShiftMap& map, std::uint64_t new_base) {
    const Units units(old_image, old_file);
    std::string out(reinterpret_cast<const char*>(old_file.data()), old_file.size());
    const auto in_image = [&](std::uint32_t rva) { return rva < old_image.size_of_image; };
    for (const Field& field : fields) {
        const std::uint32_t target = field_target(old_image, old_file, field);
        switch (field.kind) {
        case FieldKind::rel32:
        case FieldKind::rip32: {
            // As the transform writes it: a target outside the unit, unless the restore would read
            // it as a displacement (then the displacement stays).
            const auto unit = units.of(field_rva(old_image, field));
            const std::uint32_t moved = map.moved(target);
            if (!within(unit, target) && !within(unit, field.base + moved)) put32(out, field.offset, moved);
            break;
        }
        case FieldKind::dir64:
            if (Bytes{old_file}.u64(field.offset) >= old_image.image_base && in_image(target))
                put64(out, field.offset, new_base + map.moved(target));
            break;
        case FieldKind::highlow:
            if (get32(old_file, field.offset) >= static_cast<std::uint32_t>(old_image.image_base) &&
                in_image(target))
                put32(out, field.offset, static_cast<std::uint32_t>(new_base) + map.moved(target));
            break;
        case FieldKind::pdata_end: // an end belongs to the unit before it
            if (target != 0 && in_image(target - 1)) put32(out, field.offset, map.moved(target - 1) + 1);
            break;
        case FieldKind::go_entry: // the table's last entry is the end of the code
            if (in_image(target)) put32(out, field.offset, map.moved(target) - field.base);
            break;
        default:
            if (in_image(target)) put32(out, field.offset, map.moved(target));
            break;
        }
    }
    return out;
}

} // namespace kolbrin::pe
