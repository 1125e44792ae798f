// The publisher's matching of two executables and their frame: a moved function found where it
// went, a frame that rebuilds the new file and costs less than the plain patch, and none for what
// is no x86-64 image.
#include <gtest/gtest.h>

#include "pe/image.hpp"
#include "support/pe_builder.hpp"
#include "tools/delta_maker.hpp"
#include "tools/executable_delta.hpp"

namespace kolbrin::tools {
namespace {

using test_support::bytes_of;
using test_support::PeLayout;

TEST(ExecutableDelta, AMovedFunctionIsFoundWhereItWent) {
    const std::string old_file = test_support::two_function_image(0);
    const std::string new_file = test_support::two_function_image(0x40, 0x180000000);
    const auto old_image = pe::read_image(bytes_of(old_file));
    const auto new_image = pe::read_image(bytes_of(new_file));
    const pe::ShiftMap map =
        match_images(*old_image, old_file, pe::find_fields(*old_image, bytes_of(old_file)), *new_image,
                     new_file, pe::find_fields(*new_image, bytes_of(new_file)));
    const std::uint32_t text = PeLayout::rva(0);
    EXPECT_EQ(map.moved(text + 0x100), text + 0x100) << "A stays";
    EXPECT_EQ(map.moved(text + 0x200), text + 0x240) << "B moved";
    EXPECT_EQ(map.moved(PeLayout::rva(1) + 0x10), PeLayout::rva(1) + 0x10) << "the data stays";
}

TEST(ExecutableDelta, TheFrameRebuildsTheNewFileForLessThanThePlainPatch) {
    const std::string old_file = test_support::two_function_image(0);
    const std::string new_file = test_support::two_function_image(0x40, 0x180000000);
    const FrameOptions options{.level = 19, .threads = 0};
    const auto frame = make_executable_frame(old_file, new_file, options);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->new_base, 0x180000000u);
    EXPECT_LT(frame->cost(), make_frame(old_file, new_file, options).size());
    EXPECT_EQ(make_executable_frame("not an image", new_file, options), std::nullopt);
    EXPECT_EQ(make_executable_frame(old_file, std::string(4096, 'x'), options), std::nullopt);
}

// A release of a program with one function inserted near its start: almost every function moves,
// and with them the references; the frame pays for little more than the new function.
TEST(ExecutableDelta, AnInsertedFunctionCostsLittleMoreThanItsOwnBytes) {
    const std::string old_file = test_support::program_image(1), new_file = test_support::program_image(2);
    const FrameOptions options{.level = 19, .threads = 0};
    const auto frame = make_executable_frame(old_file, new_file, options);
    ASSERT_TRUE(frame);
    const std::size_t plain = make_frame(old_file, new_file, options).size();
    EXPECT_LT(frame->cost() * 10, plain) << frame->cost() << " against " << plain;
}

// A Go program whose second function grew: the function table's entries after it follow the
// map, and the frame rebuilds the file.
TEST(ExecutableDelta, GosFunctionTableFollowsTheMap) {
    const std::string old_file = test_support::go_image({0, 0x100, 0x200, 0x300}, 0x400);
    const std::string new_file = test_support::go_image({0, 0x100, 0x240, 0x340}, 0x440);
    const auto old_image = pe::read_image(bytes_of(old_file));
    const auto new_image = pe::read_image(bytes_of(new_file));
    const pe::ShiftMap map =
        match_images(*old_image, old_file, pe::find_fields(*old_image, bytes_of(old_file)), *new_image,
                     new_file, pe::find_fields(*new_image, bytes_of(new_file)));
    EXPECT_EQ(map.moved(PeLayout::rva(0) + 0x300), PeLayout::rva(0) + 0x340);
    EXPECT_TRUE(make_executable_frame(old_file, new_file, {.level = 19, .threads = 0}));
}

} // namespace
} // namespace kolbrin::tools
