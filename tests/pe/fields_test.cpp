// The layout of a PE32+ image and its reference fields: the images refused, the fields of each
// kind found where they are (and nothing else), a field list that does not depend on the fields'
// values, and one list on both targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <tuple>

#include "base/sha256.hpp"
#include "pe/fields.hpp"
#include "pe/image.hpp"
#include "pe/transform.hpp"
#include "support/pe_builder.hpp"

namespace kolbrin::pe {
namespace {

using test_support::build_pe;
using test_support::bytes_of;
using test_support::le32;
using test_support::PeLayout;
using test_support::random_image;
using test_support::raw_offset;

PeLayout two_sections() {
    PeLayout layout;
    layout.sections = {{".text", std::string(64, '\x90'), true}, {".rdata", std::string(64, '\0'), false}};
    return layout;
}

TEST(PeImage, TheLayoutOfAnImageAndTheImagesRefused) {
    const PeLayout good = two_sections();
    const std::string file = build_pe(good);
    const auto image = read_image(bytes_of(file));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->image_base, 0x140000000u);
    ASSERT_EQ(image->sections.size(), 2u);
    EXPECT_EQ(std::string(image->sections[0].name, 5), ".text");
    EXPECT_TRUE(image->sections[0].executable());
    EXPECT_FALSE(image->sections[1].executable());
    EXPECT_EQ(image->file_offset(PeLayout::rva(1) + 8, 4), raw_offset(good, 1) + 8);
    EXPECT_EQ(image->file_offset(PeLayout::rva(1) + 62, 4), std::nullopt) << "past the section's bytes";
    EXPECT_EQ(image->file_offset(PeLayout::rva(1) - 4, 4), std::nullopt) << "between sections";

    struct Case {
        const char* name;
        std::string file;
        const char* why;
    };
    const auto changed = [&](auto change) {
        PeLayout layout = two_sections();
        change(layout);
        return build_pe(layout);
    };
    std::string no_pe = file, section_outside = file, overlapping = file, section_count = file;
    no_pe[0x41] = 'X';
    test_support::put32(section_outside, 0x44 + 20 + 240 + 40 + 20, 0x7FFFFFF0); // raw offset of .rdata
    test_support::put32(overlapping, 0x44 + 20 + 240 + 40 + 12, 0x1000);         // .rdata at .text's RVA
    test_support::put16(section_count, 0x44 + 2, 0);
    const Case cases[] = {
        {"no MZ", "ZM" + file.substr(2), "kein MZ-Kopf"},
        {"no PE signature", no_pe, "kein PE-Kopf"},
        {"a 32-bit image", changed([](PeLayout& l) { l.machine = 0x14C; }), "nicht für x86-64"},
        {"PE32, not PE32+", changed([](PeLayout& l) { l.magic = 0x10B; }), "kein PE32+"},
        {"no sections", section_count, "ungültige Zahl der Abschnitte"},
        {"a section beyond the file", section_outside, "Abschnitt außerhalb der Datei"},
        {"overlapping sections", overlapping, "Abschnitte überlappen oder liegen außerhalb des Abbilds"},
        {"the headers cut", file.substr(0, 0x100), "optionaler Kopf zu kurz"},
        {"the section table cut", file.substr(0, 0x170), "Abschnittstabelle abgeschnitten"},
        {"the sections cut", file.substr(0, 0x1A0), "ungültige Größe der Köpfe"},
        {"empty", "", "kein MZ-Kopf"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(read_image(bytes_of(c.file), &why), std::nullopt) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
}

// Code with each kind of instruction that holds a field and some that hold none, a `.pdata` entry
// starting inside a long instruction, relocations (one over a call's field, which it takes), and
// exports.
struct Fixture {
    PeLayout layout;
    std::vector<Field> expected;
    std::string file;

    Fixture() {
        const std::uint32_t text = PeLayout::rva(0), rdata = PeLayout::rva(1);
        std::string code;
        std::vector<std::pair<std::uint32_t, Field>> in_code; // offset in the code, field
        const auto emit = [&](const std::string& bytes, int field_at = -1,
                              FieldKind kind = FieldKind::rel32) {
            if (field_at >= 0)
                in_code.push_back({static_cast<std::uint32_t>(code.size() + field_at),
                                   {0, kind, text + static_cast<std::uint32_t>(code.size() + bytes.size())}});
            code += bytes;
        };
        const std::string d = le32(0x1234);
        emit("\xE8" + d, 1);                                               // call rel32
        emit("\x0F\x84" + d, 2);                                           // je rel32
        emit("\xEB\x05");                                                  // jmp rel8: no field
        emit("\xE9" + d, 1);                                               // jmp rel32
        emit("\x48\x8B\x05" + d, 3, FieldKind::rip32);                     // mov rax, [rip+d]
        emit("\x48\x8D\x0D" + d, 3, FieldKind::rip32);                     // lea rcx, [rip+d]
        emit("\xC7\x05" + d + le32(7), 2, FieldKind::rip32);               // mov dword [rip+d], 7
        emit(std::string("\x48\x8B\x04\x25", 4) + d);                      // mov rax, [d]: absolute, no field
        emit("\x48\x8B\x45\x08");                                          // mov rax, [rbp+8]
        emit(std::string("\xC5\xFC\x28\x05", 4) + d, 4, FieldKind::rip32); // vmovaps ymm0, [rip+d]
        emit("\xFF\x15" + d, 2, FieldKind::rip32);                         // call [rip+d]
        emit(std::string("\x0F\x1F\x44\x00\x00", 5));                      // nop
        emit("\x06");                                                      // invalid in 64-bit mode: skipped
        emit(std::string(1, '\xB8') + le32(0x1000));                       // mov eax, imm32: no field
        // mov rax, imm64 whose immediate holds a function that `.pdata` names: the sweep starts
        // again there and finds its call.
        const std::uint32_t function = static_cast<std::uint32_t>(code.size()) + 2;
        code += "\x48\xB8";
        emit("\xE8" + d, 1);
        code += "\x90\x90\x90";
        emit("\xE8" + d, 1); // its field taken by a relocation below
        const std::uint32_t relocated = static_cast<std::uint32_t>(code.size()) - 4;
        in_code.pop_back();
        code += std::string(8, '\xCC');

        std::string data(256, '\0');
        // .pdata: one entry, (function, function + 16, unwind at rdata + 200).
        const std::uint32_t pdata = 0;
        test_support::put32(data, pdata, text + function);
        test_support::put32(data, pdata + 4, text + function + 16);
        test_support::put32(data, pdata + 8, rdata + 200);
        // Relocations: one block for .rdata (a DIR64 at 64, a HIGHLOW at 80, an ABSOLUTE pad), one
        // for .text (a DIR64 over the last call's field).
        const std::uint32_t relocations = 16;
        std::string block = le32(rdata) + le32(8 + 3 * 2);
        block += std::string("\x40\xA0", 2) + std::string("\x50\x30", 2) + std::string("\x00\x00", 2);
        block += le32(text) + le32(8 + 2);
        block += std::string(1, static_cast<char>(relocated & 0xFF)) +
                 std::string(1, static_cast<char>(0xA0 | (relocated >> 8)));
        data.replace(relocations, block.size(), block);
        // Exports: 2 functions, 1 name.
        const std::uint32_t directory = 96, functions = 140, names = 148;
        test_support::put32(data, directory + 20, 2);
        test_support::put32(data, directory + 24, 1);
        test_support::put32(data, directory + 28, rdata + functions);
        test_support::put32(data, directory + 32, rdata + names);
        test_support::put32(data, functions, text);
        test_support::put32(data, functions + 4, text + function);
        test_support::put32(data, names, rdata + 160);

        layout.sections = {{".text", code, true}, {".rdata", data, false}};
        layout.exceptions = {1, pdata, 12};
        layout.relocations = {1, relocations, static_cast<std::uint32_t>(block.size())};
        layout.exports = {1, directory, 40};
        file = build_pe(layout);

        const std::uint32_t t = raw_offset(layout, 0), r = raw_offset(layout, 1);
        for (auto [at, field] : in_code) {
            field.offset = t + at;
            expected.push_back(field);
        }
        expected.push_back({r + pdata, FieldKind::pdata_begin});
        expected.push_back({r + pdata + 4, FieldKind::pdata_end});
        expected.push_back({r + pdata + 8, FieldKind::pdata_unwind});
        expected.push_back({r + 64, FieldKind::dir64});
        expected.push_back({r + 80, FieldKind::highlow});
        expected.push_back({t + relocated, FieldKind::dir64});
        expected.push_back({r + functions, FieldKind::export_rva});
        expected.push_back({r + functions + 4, FieldKind::export_rva});
        expected.push_back({r + names, FieldKind::export_rva});
        std::sort(expected.begin(), expected.end(),
                  [](const Field& a, const Field& b) { return a.offset < b.offset; });
    }
};

std::string describe(const std::vector<Field>& fields) {
    std::string out;
    for (const Field& f : fields)
        out += std::to_string(f.offset) + ":" + std::to_string(static_cast<int>(f.kind)) + "@" +
               std::to_string(f.base) + " ";
    return out;
}

TEST(PeFields, EachKindWhereItIsAndNothingElse) {
    const Fixture f;
    const auto image = read_image(bytes_of(f.file));
    ASSERT_TRUE(image);
    const std::vector<Field> found = find_fields(*image, bytes_of(f.file));
    EXPECT_EQ(found, f.expected) << "found:    " << describe(found) << "\nexpected: " << describe(f.expected);
}

// Go's function table: each entry's offset of its function, and the same offset in each
// function's record, counted from the start of the code; a table that is not Go's as described
// (another magic or pointer size, entries that do not ascend) adds nothing.
TEST(PeFields, GosFunctionTable) {
    const std::vector<std::uint32_t> starts{0, 0x100, 0x200};
    const std::string file = test_support::go_image(starts, 0x300);
    const auto image = read_image(bytes_of(file));
    ASSERT_TRUE(image);
    PeLayout layout;
    layout.sections = {{".text", std::string(0x300, 'x'), true}, {".rdata", "", false}};
    const std::uint32_t header = raw_offset(layout, 1) + 16, code = PeLayout::rva(0);
    std::vector<Field> expected;
    for (std::uint32_t i = 0; i <= 3; ++i) {
        expected.push_back({header + 0x80 + i * 8, FieldKind::go_entry, code});
        if (i < 3) expected.push_back({header + 0x80 + 0x100 + i * 0x10, FieldKind::go_entry, code});
    }
    std::sort(expected.begin(), expected.end(),
              [](const Field& a, const Field& b) { return a.offset < b.offset; });
    EXPECT_EQ(find_fields(*image, bytes_of(file)), expected) << describe(find_fields(*image, bytes_of(file)));
    EXPECT_EQ(field_target(*image, bytes_of(file), expected[1]), code + 0x100);

    for (const std::string& other : {test_support::go_image(starts, 0x300, 0xFFFFFFFA),
                                     test_support::go_image(starts, 0x300, 0xFFFFFFF1, 4),
                                     test_support::go_image({0, 0x200, 0x100}, 0x300)}) {
        const auto other_image = read_image(bytes_of(other));
        ASSERT_TRUE(other_image);
        EXPECT_EQ(find_fields(*other_image, bytes_of(other)), std::vector<Field>{});
    }
}

// Tables that point outside the file or are damaged add nothing, and break nothing else.
TEST(PeFields, DamagedTablesAreLeftOut) {
    Fixture f;
    f.layout.relocations.size = 1000;   // beyond the section: not in the file
    f.layout.exceptions = {1, 250, 12}; // an entry running past the section's bytes
    test_support::put32(f.layout.sections[1].data, 96 + 20, 0x7FFFFFFF); // exports: too many
    const std::string file = build_pe(f.layout);
    const auto image = read_image(bytes_of(file));
    ASSERT_TRUE(image);
    for (const Field& field : find_fields(*image, bytes_of(file)))
        EXPECT_TRUE(field.kind == FieldKind::rel32 || field.kind == FieldKind::rip32 ||
                    field.kind == FieldKind::export_rva)
            << describe({field});
}

// What the sweep finds does not depend on the values of the fields it finds: every rel32, RIP and
// relocated field rewritten, the same list comes back (the transform of a delta relies on it). In
// code that decodes, exactly; where the sweep skips a byte that does not decode, whether it does can
// depend on the bytes after it, a field among them: in pseudo-random bytes a few fields in ten
// thousand change, which the delta's list of fields left as they are takes care of.
TEST(PeFields, TheListDoesNotDependOnTheFieldsValues) {
    struct Case {
        const char* name;
        std::string file;
        double changed; // the share of fields that may differ
    };
    const Case cases[] = {{"instructions", Fixture().file, 0.0},
                          {"pseudo-random bytes", build_pe(random_image(7)), 0.001}};
    for (const Case& c : cases) {
        const auto image = read_image(bytes_of(c.file));
        ASSERT_TRUE(image);
        const std::vector<Field> fields = find_fields(*image, bytes_of(c.file));
        std::string rewritten = c.file;
        std::uint32_t x = 12345;
        std::size_t swept = 0;
        for (const Field& field : fields) {
            if (field.kind == FieldKind::pdata_begin) continue; // where the sweep starts again
            for (std::uint32_t i = 0; i < field_size(field.kind); ++i)
                rewritten[field.offset + i] = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
            swept += field.kind == FieldKind::rel32 || field.kind == FieldKind::rip32;
        }
        EXPECT_GT(swept, 5u) << c.name;
        const std::vector<Field> again = find_fields(*read_image(bytes_of(rewritten)), bytes_of(rewritten));
        const auto order = [](const Field& a, const Field& b) {
            return std::tie(a.offset, a.kind, a.base) < std::tie(b.offset, b.kind, b.base);
        };
        std::vector<Field> differing;
        std::set_symmetric_difference(fields.begin(), fields.end(), again.begin(), again.end(),
                                      std::back_inserter(differing), order);
        EXPECT_LE(static_cast<double>(differing.size()), c.changed * static_cast<double>(fields.size()))
            << c.name << ": " << differing.size() << " of " << fields.size() << " differ";
    }
}

// Both targets' builds decode with the same decoder and find the same list: its digest is pinned
// here, for the fixture and for pseudo-random code (a changed list is a new delta format).
TEST(PeFields, TheSameListOnEveryTarget) {
    const auto digest = [](const std::string& file) {
        const auto image = read_image(bytes_of(file));
        std::string listed;
        for (const Field& f : find_fields(*image, bytes_of(file)))
            listed += std::to_string(f.offset) + " " + std::to_string(static_cast<int>(f.kind)) + " " +
                      std::to_string(f.base) + "\n";
        return base::to_hex(base::sha256(listed));
    };
    const std::string random = build_pe(random_image(7));
    const std::vector<Field> fields = find_fields(*read_image(bytes_of(random)), bytes_of(random));
    EXPECT_GT(fields.size(), 10000u);
    EXPECT_EQ(digest(Fixture().file), "ff06d71d7bb91e5eb12fdaeaf760feec7eb0e6d4a6fcde7b7b5cdf75e19b2736");
    EXPECT_EQ(digest(random), "f5cd520f302e81498538dbe051e372baf2d47e534faa4fdb0709a95b4ff313eb");
}

} // namespace
} // namespace kolbrin::pe
