// The compact forms beside an executable's frame: what is written reads back the same, and
// everything else is refused with its reason.
#include <gtest/gtest.h>

#include "pe/coding.hpp"

namespace kolbrin::pe {
namespace {

// Round-trips shift maps and offset lists through their encoders and decoders, then feeds the
// decoders malformed bytes and compares the exact reason given. Numbers are stored seven bits per
// byte, low bits first, and each break holds its distance and its shift's change from the break
// before. Shifts are zigzag coded, so in the pinned bytes 0x48 after 0x40 is a change of 8,
// written 0x10.
TEST(PeCoding, MapsAndOffsetListsReadBackTheSame) {
    // The last shift drops by more than 32 bits can hold, so differences need 64-bit arithmetic.
    const ShiftMap maps[] = {
        {},
        {{{0, 0}}},
        {{{0x1000, 0x40}, {0x2000, -0x20}, {0x2001, 0x7FFFFFFF}, {UINT32_MAX, -0xFFFFFFFFll}}},
    };
    for (const ShiftMap& map : maps)
        EXPECT_EQ(decode_map(encode_map(map)), map) << map.breaks.size();
    // The limit is exclusive: 0xFFFFFFFE is the largest offset that 0xFFFFFFFF admits.
    const std::vector<std::uint32_t> lists[] = {{}, {0}, {5, 6, 1000, 70000, 0xFFFFFFFE}};
    for (const auto& list : lists)
        EXPECT_EQ(decode_offsets(encode_offsets(list), 0xFFFFFFFF), list) << list.size();
    // A small map is small: a break costs a few bytes.
    EXPECT_EQ(encode_map({{{0x1000, 0x40}, {0x1100, 0x48}}}),
              std::string("\x02\x80\x20\x80\x01\x80\x02\x10", 8));
}

TEST(PeCoding, EverythingElseIsRefused) {
    struct Case {
        const char* name;
        std::string text;
        bool map; // a shift map; else an offset list below 100
        const char* why;
    };
    // Explicit lengths keep the zero bytes, where a plain literal would end. The wrapping distance
    // is 2^64 - 1, which added to 3 would give 2; the excessive count is 2^20 + 1, refused for
    // itself though no breaks follow.
    const Case cases[] = {
        {"empty", "", true, "abgeschnitten"},
        {"a break cut", std::string("\x01\x10", 2), true, "abgeschnitten"},
        {"an overlong number", std::string("\x01\x80\x00\x00", 4), true, "Zahl nicht kanonisch"},
        {"a number beyond 64 bits", std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x02\x00", 12), true,
         "Zahl zu groß"},
        {"breaks out of order", std::string("\x02\x10\x00\x00\x00", 5), true,
         "Sprungstellen nicht aufsteigend"},
        {"a break beyond 32 bits", std::string("\x01\x80\x80\x80\x80\x10\x00", 7), true,
         "außerhalb des Abbilds"},
        {"a distance that wraps around",
         std::string("\x02\x03\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x00", 14), true,
         "außerhalb des Abbilds"},
        {"a shift beyond 32 bits", std::string("\x01\x00\x80\x80\x80\x80\x40", 7), true,
         "außerhalb des Abbilds"},
        {"too many breaks", std::string("\x81\x80\x40", 3), true, "zu viele Sprungstellen"},
        {"data after the end", std::string("\x00\x00", 2), true, "Daten nach dem Ende"},
        {"offsets out of order", std::string("\x02\x05\x00", 3), false, "Stellen nicht aufsteigend"},
        {"an offset beyond the file", std::string("\x01\x64", 2), false, "Stelle außerhalb der Datei"},
        {"offsets adding up beyond it", std::string("\x02\x60\x10", 3), false, "Stelle außerhalb der Datei"},
        {"an offset list cut", std::string("\x02\x05", 2), false, "abgeschnitten"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so an earlier reason cannot satisfy the comparison.
        std::string why;
        if (c.map)
            EXPECT_EQ(decode_map(c.text, &why), std::nullopt) << c.name;
        else
            EXPECT_EQ(decode_offsets(c.text, 100, &why), std::nullopt) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
}

} // namespace
} // namespace kolbrin::pe
