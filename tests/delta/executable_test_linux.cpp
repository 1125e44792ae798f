// A file rebuilt from an executable of the installed release: the projection by the map, the
// frame against it, the restore; and every damaged part refused with the delta named.
#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "base/sha256.hpp"
#include "delta/executable.hpp"
#include "pe/coding.hpp"
#include "pe/fields.hpp"
#include "pe/image.hpp"
#include "pe/transform.hpp"
#include "support/pe_builder.hpp"
#include "tools/delta_maker.hpp"

namespace kolbrin::delta {
namespace {

using test_support::bytes_of;
using test_support::PeLayout;

// What a publisher makes for 1.4's image (function B at 0x200) to 1.5's (B moved by 0x40, another
// image base): the map, the list of fields left, and the frame of 1.5's transform against 1.4's
// projection.
struct Made {
    std::string installed = test_support::two_function_image(0);
    std::string file = test_support::two_function_image(0x40, 0x180000000);
    std::string map, left, frame;
    base::Sha256Digest transformed_hash{};

    Made() {
        const pe::ShiftMap shifts{{{PeLayout::rva(0) + 0x180, 0x40}, {PeLayout::rva(1), 0}}};
        const auto old_image = pe::read_image(bytes_of(installed));
        const auto new_image = pe::read_image(bytes_of(file));
        const std::string projected =
            pe::project(*old_image, bytes_of(installed), pe::find_fields(*old_image, bytes_of(installed)),
                        shifts, 0x180000000);
        const pe::Transformed t =
            pe::transform(*new_image, bytes_of(file), pe::find_fields(*new_image, bytes_of(file)));
        map = pe::encode_map(shifts);
        left = pe::encode_offsets(t.left);
        frame = tools::make_frame(projected, t.bytes, {.level = 19, .threads = 0});
        transformed_hash = base::sha256(t.bytes);
    }
    ExecutablePatch patch() const {
        return {map, left, 0x180000000, frame, file.size(), transformed_hash, base::sha256(file)};
    }
};

TEST(ExecutablePatch, TheNewFileFromTheInstalledOneAndThePatch) {
    const Made made;
    FrameDecoder decoder;
    EXPECT_TRUE(rebuild_executable(decoder, made.installed, made.patch(), "kolbrin.exe") == made.file);
    // The projection did its work: the frame is smaller than one against the installed file as it is.
    const auto image = pe::read_image(bytes_of(made.file));
    const pe::Transformed t =
        pe::transform(*image, bytes_of(made.file), pe::find_fields(*image, bytes_of(made.file)));
    EXPECT_LT(made.frame.size(),
              tools::make_frame(made.installed, t.bytes, {.level = 19, .threads = 0}).size());
}

// Where A's call of B stands in 1.5's file: a field the list can name that is not left.
std::uint32_t raw_offset_of_call() {
    const std::string file = test_support::two_function_image(0x40, 0x180000000);
    const auto image = pe::read_image(bytes_of(file));
    for (const pe::Field& f : pe::find_fields(*image, bytes_of(file)))
        if (f.kind == pe::FieldKind::rel32) return f.offset;
    return 0;
}

TEST(ExecutablePatch, DamagedPartsAreRefused) {
    const Made made;
    struct Case {
        const char* name;
        std::function<void(ExecutablePatch&, std::string& installed)> damage;
        const char* why;
    };
    const std::string bad_map = "\x01\x80";
    const std::string other_map = pe::encode_map({{{PeLayout::rva(0) + 0x180, 0x44}}});
    const std::string outside = pe::encode_offsets({static_cast<std::uint32_t>(made.file.size())});
    const std::string frame_cut = made.frame.substr(0, made.frame.size() - 3);
    const std::string another_list = pe::encode_offsets({raw_offset_of_call()});
    const Case cases[] = {
        {"an installed file that is no image", [](ExecutablePatch&, std::string& i) { i[0] = 'X'; },
         "(die installierte Datei: kein MZ-Kopf)"},
        {"a map cut", [&](ExecutablePatch& p, std::string&) { p.map = bad_map; },
         "(Verschiebungen: abgeschnitten)"},
        {"a list beyond the file", [&](ExecutablePatch& p, std::string&) { p.left = outside; },
         "(Liste der Felder: Stelle außerhalb der Datei)"},
        {"another map", [&](ExecutablePatch& p, std::string&) { p.map = other_map; }, ""},
        {"another installed file", [](ExecutablePatch&, std::string& i) { i[0x500] ^= 1; }, ""},
        {"a frame cut", [&](ExecutablePatch& p, std::string&) { p.frame = frame_cut; }, ""},
        {"another list of fields", [&](ExecutablePatch& p, std::string&) { p.left = another_list; }, ""},
        {"another file's hash", [](ExecutablePatch& p, std::string&) { p.hash[0] ^= 1; }, "(Prüfsumme)"},
    };
    for (const Case& c : cases) {
        ExecutablePatch patch = made.patch();
        std::string installed = made.installed;
        c.damage(patch, installed);
        FrameDecoder decoder;
        try {
            rebuild_executable(decoder, installed, patch, "kolbrin.exe");
            ADD_FAILURE() << c.name << ": rebuilt";
        } catch (const base::Failure& f) {
            EXPECT_EQ(f.kind(), base::FailureKind::archive_damaged) << c.name;
            EXPECT_TRUE(f.message().starts_with("Beschädigter Datenblock im Delta: kolbrin.exe"))
                << c.name << ": " << f.message();
            EXPECT_TRUE(f.message().ends_with(c.why)) << c.name << ": " << f.message();
        }
    }
}

} // namespace
} // namespace kolbrin::delta
