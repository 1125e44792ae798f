/*
 * Builds ZIP archives in memory, sound ones and broken ones, and checks both the failure message
 * and the whole folder tree left after unpacking. A table drives the main test: for each row the
 * starting tree is written below a fresh root, the archive is unpacked into its "target" folder,
 * and the tree is read back. Expected trees are written as changes to one shared starting tree. Of
 * the other two tests, one patches header fields of finished archives so that entries overlap, and
 * one decodes entry names without an archive.
 */
#include "install/installation.hpp"
#include "zip/archive_check.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "zip/zip_reader.hpp"

namespace kolbrin::install {
namespace {

using zip::check_update_archive;
using zip::EndRecord;
using zip::find_end_record;
using zip::TZipHeader;

namespace fs = std::filesystem;
using test_support::build_zip;
using test_support::FileTree;
using test_support::ZipEntry;

// The span only points into `s`, so the string must outlive its use; a temporary lasts just to the
// end of the full expression.
std::span<const char> bytes(const std::string& s) {
    return {s.data(), s.size()};
}

std::string target_of(const fs::path& root) {
    return test_support::utf8(root / "target") + static_cast<char>(fs::path::preferred_separator);
}

// Lays out `before` below a fresh root (the target is its folder "target", beside a folder
// "outside"), unpacks, and returns the failure's message (empty for success).
std::string unpack_in(const fs::path& root, const std::string& archive, const FileTree& before) {
    test_support::write_tree(root, before);
    try {
        test_support::unpack_update_archive(bytes(archive), target_of(root));
        return "";
    } catch (const base::Failure& f) {
        return f.message();
    }
}

// A key ending in "/" stands for a folder. keep.txt shows whether an existing file survives, and
// "outside" would reveal an entry that climbed out through "..".
const FileTree untouched = {{"target/", ""}, {"target/keep.txt", "old"}, {"outside/", ""}};

// `tree` is a copy, so the shared constant stays as it is. On an equal key `more` wins, which is
// how a row turns keep.txt from "old" into "n".
FileTree with(FileTree tree, const FileTree& more) {
    for (const auto& [k, v] : more)
        tree[k] = v;
    return tree;
}

// Gives the same bytes for the same n, so a row can call it for the archive and again for the
// expected file. A 15-character text repeats, shifted by 0, 1 or 2 in turn for each 997 bytes: at
// i = 997 the index is 7, a space, and the shift is 1, giving '!'.
std::string big(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>("kolbrin update "[i % 15] + (i / 997) % 3);
    return s;
}

// Several refused archives put a sound entry first and still expect the starting tree, so a
// failure must leave nothing of the earlier entries behind.
TEST(UpdateArchive, UnpacksAndFails) {
    const std::string refused_dll = "Der Pfad ";
    const std::string end_only = build_zip({});
    struct Case {
        const char* name;
        std::string archive;
        std::string failure; // empty: success; a prefix of the message otherwise
        FileTree after;      // the whole root afterwards
    };
    // The two comment rows stand on either side of a limit: with the 22 fixed bytes of an end
    // record, 65,513 make a file of 65,535 bytes, which is accepted, and 65,514 make 65,536, which
    // is refused. For the six bytes "abcdef", a recorded size of 3 is expected to fail as a
    // checksum error and a recorded 9 as a read error.
    const Case cases[] = {
        {"end record only", end_only, "", untouched},
        {"no bytes", "", "Stream-Lesefehler", untouched},
        {"four bytes", "PK\x05\x06", "Fehler beim Lesen der Zip-Datei", untouched},
        {"an HTML page", "<html><body>404</body></html>", "Fehler beim Lesen der Zip-Datei", untouched},
        {"comment of 65,513 bytes", build_zip({}, std::string(65513, 'c')), "", untouched},
        {"comment of 65,514 bytes", build_zip({}, std::string(65514, 'c')), "Fehler beim Lesen der Zip-Datei",
         untouched},
        {"both separators",
         build_zip({{.name = "bin\\tool.dll", .data = "A"},
                    {.name = "bin/tool.dll", .data = "B"},
                    {.name = "docs/", .data = "", .method = 0}}),
         "", with(untouched, {{"target/bin/", ""}, {"target/bin/tool.dll", "B"}, {"target/docs/", ""}})},
        {"stored and deflated",
         build_zip({{.name = "a.txt", .data = big(70000), .method = 0},
                    {.name = "sub/b.bin", .data = big(300000)}}),
         "",
         with(untouched,
              {{"target/a.txt", big(70000)}, {"target/sub/", ""}, {"target/sub/b.bin", big(300000)}})},
        {"an existing longer file", build_zip({{.name = "keep.txt", .data = "n"}}), "",
         with(untouched, {{"target/keep.txt", "n"}})},
        {"size 0 with data after the header",
         build_zip({{.name = "e.txt", .data = "", .method = 0, .raw_data = "junk junk"}}), "",
         with(untouched, {{"target/e.txt", ""}})},
        {"block copy of 8,192 bytes", build_zip({{.name = "d.bin", .data = big(8192), .flag = 8}}), "",
         with(untouched, {{"target/d.bin", big(8192)}})},
        {"stored block copy takes CompressedSize",
         build_zip({{.name = "s.bin", .data = "12345", .method = 0, .flag = 8},
                    {.name = "t.bin", .data = "678", .method = 0}}),
         "", with(untouched, {{"target/s.bin", "12345"}, {"target/t.bin", "678"}})},
        {"same name twice",
         build_zip({{.name = "x.dll", .data = "first"}, {.name = "x.dll", .data = "second"}}), "",
         with(untouched, {{"target/x.dll", "second"}})},
        {"a/../x.dll", build_zip({{.name = "a/../x.dll", .data = "x"}}), "",
         with(untouched, {{"target/x.dll", "x"}})},
        {"wrong CRC",
         build_zip({{.name = "ok.dll", .data = "fine"}, {.name = "bad.dll", .data = "data", .crc = 1}}),
         "Prüfsummenfehler im Eintrag \"bad.dll\"", untouched},
        {"UncompressedSize too small",
         build_zip({{.name = "c.dll", .data = "abcdef", .uncompressed_size = 3}}),
         "Prüfsummenfehler im Eintrag \"c.dll\"", untouched},
        {"UncompressedSize too large",
         build_zip({{.name = "c.dll", .data = "abcdef", .uncompressed_size = 9}}), "Stream-Lesefehler",
         untouched},
        {"block copy longer than recorded",
         build_zip({{.name = "c.dll", .data = big(10000), .flag = 8, .uncompressed_size = 100}}),
         "Prüfsummenfehler im Eintrag \"c.dll\"", untouched},
        // Encrypted entries are refused even when their CRC matches the bytes as stored.
        {"encrypted, CRC of the stored bytes",
         build_zip(
             {{.name = "ok.dll", .data = "1"}, {.name = "e.dll", .data = "raw", .method = 0, .flag = 1}}),
         "Prüfsummenfehler im Eintrag \"e.dll\"", untouched},
        {"encrypted in the local header only",
         [] {
             std::string zip = build_zip({{.name = "e.dll", .data = "raw", .method = 0}});
             // Bytes 6 and 7 of a local header hold the flags, and bit 0 means encrypted. The
             // first local header starts at offset 0, so only that copy is marked; a reader that
             // looked at the central record alone would take the entry for a plain one.
             zip[6] = 1;
             return zip;
         }(),
         "Prüfsummenfehler im Eintrag \"e.dll\"", untouched},
        {"damaged deflate data", build_zip({{.name = "z.dll", .data = "x", .raw_data = "\xFF\xFF\xFF\xFF"}}),
         "data error", untouched},
        {"method 12",
         build_zip({{.name = "ok.dll", .data = "1"}, {.name = "keep.txt", .data = "b", .method = 12}}),
         "Eintrag nicht gefunden", untouched},
        {"method 14", build_zip({{.name = "keep.txt", .data = "l", .method = 14}}), "Eintrag nicht gefunden",
         untouched},
        {"../x.dll", build_zip({{.name = "ok.dll", .data = "1"}, {.name = "../x.dll", .data = "x"}}),
         refused_dll, untouched},
        {"..\\outside\\x.dll", build_zip({{.name = "..\\outside\\x.dll", .data = "x"}}), refused_dll,
         untouched},
        {"/x.dll", build_zip({{.name = "/x.dll", .data = "x"}}), refused_dll, untouched},
        {"D:/x.dll", build_zip({{.name = "D:/x.dll", .data = "x"}}), refused_dll, untouched},
        {"a vertical bar", build_zip({{.name = "a|b.dll", .data = "x"}}), "Ungültige Zeichen im Pfad",
         untouched},
        {"a control character", build_zip({{.name = "a\x0C.dll", .data = "x"}}), "Ungültige Zeichen im Pfad",
         untouched},
        {"a colon inside", build_zip({{.name = "dir:x/y.dll", .data = "x"}}),
         "Das Pfadformat wird nicht unterstützt", untouched},
        {"a directory where a file goes",
         build_zip({{.name = "ok.dll", .data = "1"}, {.name = "outside2", .data = "2"}}),
         "Die installierte Datei (oder der Ordner) \"outside2\" steht der neuen Version im Weg.",
         with(untouched, {{"target/outside2/", ""}})},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        FileTree before = untouched;
        // The row is picked out by its name, so the text here and in the table must stay equal.
        // Without the extra folder nothing would stand in the way of the entry "outside2".
        if (std::string(c.name) == "a directory where a file goes") before["target/outside2/"] = "";
        const std::string failure = unpack_in(dir.path(), c.archive, before);
        // An empty expectation needs its own branch: a prefix of length 0 matches any message, so
        // the comparison below would let a failure pass as success.
        if (c.failure.empty()) {
            EXPECT_EQ(failure, "") << c.name;
        } else {
            EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name << ": " << failure;
        }
        EXPECT_EQ(test_support::digest(test_support::installed_tree(dir.path())),
                  test_support::digest(c.after))
            << c.name;
        // The check alone gives the same verdict on the archive's own faults.
        if (c.failure.rfind("Die installierte", 0) != 0 && c.failure.rfind("Das Pfadformat", 0) != 0) {
            std::string checked;
            try {
                check_update_archive(bytes(c.archive));
            } catch (const base::Failure& f) {
                checked = f.message();
            }
            EXPECT_EQ(checked.substr(0, c.failure.size()), c.failure) << c.name;
        }
    }
}

TEST(UpdateArchive, OverlappingEntriesAreRefused) {
    // Two central records for one local header, and one whose data runs into the central directory.
    std::string one = build_zip({{.name = "a.dll", .data = big(5000)}});
    std::string twice =
        build_zip({{.name = "a.dll", .data = big(5000)}, {.name = "b.dll", .data = big(5000)}});
    const EndRecord end = find_end_record(bytes(twice));
    std::string same_header = twice;
    // The second central record's local header offset (at +42 in it) now points at the first entry.
    const std::size_t second_record = end.directory_offset + 46 + 5;
    // A central record has 46 fixed bytes and then its name, here the 5 characters of "a.dll", so
    // second_record is right only while the first name keeps that length and no extra field or
    // comment follows it. Zero is the wanted value because the first local header stands at offset
    // 0.
    for (int k = 0; k < 4; ++k)
        same_header[second_record + 42 + k] = 0;
    std::string into_directory = one;
    // Claim a compressed size that reaches into the central directory.
    const EndRecord end_one = find_end_record(bytes(one));
    // The entry's data follows a 30-byte local header and a 5-byte name, so it starts at offset 35
    // or later. This size therefore puts its end at least 45 bytes past the start of the
    // directory.
    const std::uint32_t grown = end_one.directory_offset + 10;
    // ZIP stores numbers low byte first, and the compressed size is at +20 in a central record. A
    // grown value of 310 (0x136) would be written as 36 01 00 00.
    for (int k = 0; k < 4; ++k)
        into_directory[end_one.directory_offset + 20 + k] = static_cast<char>(grown >> (8 * k));
    for (const std::string* archive : {&same_header, &into_directory}) {
        test_support::TempDir dir;
        EXPECT_EQ(unpack_in(dir.path(), *archive, untouched), "Die Einträge der Zip-Datei überlappen sich");
        EXPECT_EQ(test_support::installed_tree(dir.path()), untouched);
    }
}

// Bit 11 of the flags, 0x800, marks a name as UTF-8; without it the bytes are read as code page
// 437. C3 A4 is tried both ways: one character with the flag, two without.
TEST(ZipNames, CodePage437OrUtf8ByFlag) {
    struct Case {
        std::string raw;
        std::uint16_t flag;
        std::string decoded;
    };
    // The literals are split after \xFF because a hex escape takes in all hex digits that follow,
    // and "b" is one.
    const Case cases[] = {
        {"\x84", 0, "\xC3\xA4"},                 // ä
        {"\xC3\xA4", 0x800, "\xC3\xA4"},         // ä
        {"\xC3\xA4", 0, "\xE2\x94\x9C\xC3\xB1"}, // U+251C U+00F1
        {"a\xFF"
         "b",
         0x800,
         "a\xEF\xBF\xBD"
         "b"},                   // malformed UTF-8 becomes U+FFFD
        {"\xFF", 0, "\xC2\xA0"}, // no-break space
    };
    for (const auto& c : cases) {
        TZipHeader h;
        h.Flag = c.flag;
        h.FileName = c.raw;
        EXPECT_EQ(h.decoded_name(), c.decoded);
    }
}

} // namespace
} // namespace kolbrin::install
