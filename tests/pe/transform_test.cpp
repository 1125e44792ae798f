// The rewrites of an image's reference fields: the transform and its restore give the file back
// byte for byte (listing the fields the restore would misread), and the projection of an old
// release by a shift map holds what the new release's transform holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pe/fields.hpp"
#include "pe/image.hpp"
#include "pe/transform.hpp"
#include "support/pe_builder.hpp"

namespace kolbrin::pe {
namespace {

using test_support::build_pe;
using test_support::bytes_of;
using test_support::PeLayout;
using test_support::raw_offset;

std::uint32_t value_at(const std::string& file, std::uint32_t offset) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(file[offset + i]);
    return v;
}

TEST(PeTransform, TheRestoreGivesTheFileBackByteForByte) {
    for (const std::string& file :
         {test_support::two_function_image(0), build_pe(test_support::random_image(3))}) {
        const auto image = read_image(bytes_of(file));
        ASSERT_TRUE(image);
        const std::vector<Field> fields = find_fields(*image, bytes_of(file));
        const Transformed t = transform(*image, bytes_of(file), fields);
        EXPECT_TRUE(t.bytes != file);
        const auto swept = read_image(bytes_of(t.bytes));
        ASSERT_TRUE(swept);
        EXPECT_TRUE(find_fields(*swept, bytes_of(t.bytes)) == fields) << "the sweep finds the same fields";
        std::string restored = t.bytes;
        restore(*swept, restored, find_fields(*swept, bytes_of(t.bytes)), t.left);
        EXPECT_TRUE(restored == file);
        EXPECT_LT(t.left.size(), fields.size() / 100 + 2) << "nearly every field rewritten";
    }
}

TEST(PeTransform, CallsOutsideTheirUnitBecomeTargets) {
    const std::string file = test_support::two_function_image(0);
    const auto image = read_image(bytes_of(file));
    const Transformed t = transform(*image, bytes_of(file), find_fields(*image, bytes_of(file)));
    const std::uint32_t code = raw_offset(PeLayout{}, 0) + 0x100, text = PeLayout::rva(0);
    EXPECT_EQ(value_at(t.bytes, code + 1), text + 0x200) << "the call to B holds B";
    EXPECT_EQ(value_at(t.bytes, code + 6), 0x20u - 10) << "the jump within A keeps its displacement";
    EXPECT_EQ(value_at(t.bytes, code + 11), value_at(file, code + 11))
        << "the call the restore would misread";
    EXPECT_EQ(t.left, (std::vector<std::uint32_t>{code + 11}));
}

// B moved by 0x40 in the new release, and the image based elsewhere: the old release projected by
// the map holds in each field what the new one's transform holds.
TEST(PeTransform, TheProjectionOfTheOldReleaseIsTheNewOnesTransform) {
    const std::string old_file = test_support::two_function_image(0),
                      new_file = test_support::two_function_image(0x40, 0x180000000);
    const auto old_image = read_image(bytes_of(old_file));
    const auto new_image = read_image(bytes_of(new_file));
    ASSERT_TRUE(old_image && new_image);
    const std::vector<Field> old_fields = find_fields(*old_image, bytes_of(old_file));
    const std::vector<Field> new_fields = find_fields(*new_image, bytes_of(new_file));
    ASSERT_EQ(old_fields.size(), new_fields.size());
    const ShiftMap map{{{PeLayout::rva(0) + 0x180, 0x40}, {PeLayout::rva(1), 0}}};
    const std::string projected = project(*old_image, bytes_of(old_file), old_fields, map, 0x180000000);
    const Transformed t = transform(*new_image, bytes_of(new_file), new_fields);
    for (std::size_t i = 0; i < old_fields.size(); ++i) {
        const std::uint32_t size = field_size(old_fields[i].kind);
        EXPECT_EQ(projected.substr(old_fields[i].offset, size), t.bytes.substr(new_fields[i].offset, size))
            << "field " << i << " of kind " << static_cast<int>(old_fields[i].kind);
    }
}

TEST(PeTransform, TheShiftMapMovesFromEachBreakOn) {
    const ShiftMap map{{{0x1000, 0x10}, {0x2000, -0x20}}};
    EXPECT_EQ(map.moved(0xFFF), 0xFFFu);
    EXPECT_EQ(map.moved(0x1000), 0x1010u);
    EXPECT_EQ(map.moved(0x1FFF), 0x200Fu);
    EXPECT_EQ(map.moved(0x2000), 0x1FE0u);
    EXPECT_EQ(ShiftMap{}.moved(0x1234), 0x1234u);
}

} // namespace
} // namespace kolbrin::pe
