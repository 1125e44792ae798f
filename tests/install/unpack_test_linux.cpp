// Linux only: execute permissions from the archive, and archives made by real tools.
#include "install/installation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "base/failure.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::install {
namespace {

namespace fs = std::filesystem;
using test_support::build_zip;

using test_support::read_file;

// Returns the permission bits together with set-user-id, set-group-id and sticky. A missing file
// gives 0, which none of the expectations below accepts.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(UpdateArchiveLinux, ExecuteBitsFromUnixEntriesOnly) {
    test_support::TempDir dir;
    const fs::path target = dir.path() / "target";
    test_support::write_tree(dir.path(), {{"target/", ""}, {"target/replaced", "old"}});
    ::chmod((target / "replaced").c_str(), 0600);
    // The modes of new files depend on the process's umask, so it is fixed here: with 022, 0666
    // becomes 0644 and 0777 becomes 0755. The old value is kept to be put back after unpacking.
    const mode_t umask_now = ::umask(022);
    // The high byte of this field names the system that made the entry: 3 is Unix, 0 is MS-DOS.
    constexpr std::uint16_t unix_made = 3 << 8, dos_made = 0;
    // A Unix mode sits in the upper 16 bits of the external attributes. 0106775 is a regular file
    // with set-user-id, set-group-id and 0775; the expected 0755 lacks both special bits and the
    // group's write bit. "dos" carries the same attributes as "tool" but must end at 0644, since
    // its maker is not Unix.
    const std::string archive = build_zip({
        {.name = "tool", .data = "#!/bin/sh\n", .made_by = unix_made, .external_attributes = 0100755u << 16},
        {.name = "setuid", .data = "x", .made_by = unix_made, .external_attributes = 0106775u << 16},
        {.name = "plain", .data = "x", .made_by = unix_made, .external_attributes = 0100644u << 16},
        {.name = "dos", .data = "x", .made_by = dos_made, .external_attributes = 0100755u << 16},
        {.name = "replaced", .data = "new", .made_by = unix_made, .external_attributes = 0100755u << 16},
    });
    test_support::unpack_update_archive({archive.data(), archive.size()}, target.string() + "/");
    ::umask(umask_now);
    EXPECT_EQ(mode_of(target / "tool"), 0755u);
    EXPECT_EQ(mode_of(target / "setuid"), 0755u); // never set-user-id, set-group-id or sticky
    EXPECT_EQ(mode_of(target / "plain"), 0644u);
    EXPECT_EQ(mode_of(target / "dos"), 0644u);
    EXPECT_EQ(mode_of(target / "replaced"), 0600u); // keeps its own mode
    EXPECT_EQ(read_file(target / "replaced"), "new");
}

// Archives made by the tools people make them with: Info-ZIP zip (also streamed, with data
// descriptors, and with a comment), bsdtar, 7-Zip and Python's zipfile.
TEST(UpdateArchiveLinux, ArchivesFromRealTools) {
    test_support::TempDir dir;
    const fs::path source = dir.path() / "source";
    std::string incompressible;
    // The unsigned constant makes the product wrap at 2^32, and its top byte is kept: i = 1 gives
    // 0x9E, i = 2 gives 0x3C. The data is the same on every run.
    for (int i = 0; i < 100000; ++i)
        incompressible += static_cast<char>((i * 2654435761u) >> 24);
    // docs/empty/ holds no file, so it can only come back through an entry of its own.
    const test_support::FileTree tree = {{"kolbrin.exe", std::string(50000, 'k') + "end"},
                                         {"bin/", ""},
                                         {"bin/tool.dll", incompressible},
                                         {"docs/", ""},
                                         {"docs/empty/", ""},
                                         {"docs/\xC3\xBC"
                                          "ber.txt",
                                          "\xC3\xBC"}};
    test_support::write_tree(source, tree);
    // Info-ZIP's zip marks no name as UTF-8 (it adds a Unicode path extra field, which is not
    // read): its "über" comes out in its code page 437 reading.
    test_support::FileTree as_cp437 = tree;
    // Only the name changes, not the content: code page 437 reads the bytes C3 BC of "ü" as U+251C
    // and U+255D.
    as_cp437.erase("docs/\xC3\xBC"
                   "ber.txt");
    as_cp437["docs/\xE2\x94\x9C\xE2\x95\x9D"
             "ber.txt"] = "\xC3\xBC";
    struct Tool {
        const char* name;
        std::string command; // run in `source`, writes ../out.zip
        const test_support::FileTree* expected;
    };
    // For zip, -z reads the archive comment from standard input and -fd forces data descriptors.
    // The Python writer offers only write and flush, so zipfile cannot seek back to fill in the
    // sizes and puts them after the data.
    const Tool tools[] = {
        {"zip", "zip -qr ../out.zip . && echo comment | zip -qz ../out.zip", &as_cp437},
        {"zip", "zip -qr -fd ../out.zip .", &as_cp437},
        {"bsdtar", "bsdtar --format zip -cf ../out.zip .", &tree},
        {"7z", "7z a -tzip -bd ../out.zip . >/dev/null", &tree},
        {"python3",
         "python3 -c \"import zipfile,os,sys\n"
         "with open('../out.zip','wb') as raw:\n"
         "  class S:\n"
         "    def write(s,b): return raw.write(b)\n"
         "    def flush(s): raw.flush()\n"
         "  with zipfile.ZipFile(S(),'w',zipfile.ZIP_DEFLATED) as z:\n"
         "    for r,ds,fs in sorted(os.walk('.')):\n"
         "      for d in ds: z.write(os.path.join(r,d))\n"
         "      for f in fs: z.write(os.path.join(r,f))\n\"",
         &tree},
    };
    for (const auto& tool : tools) {
        // A missing tool is skipped, not failed, so the test also passes on a machine that has
        // none of them.
        if (std::system(("command -v " + std::string(tool.name) + " >/dev/null").c_str()) != 0) {
            std::printf("%s is not installed: skipped\n", tool.name);
            continue;
        }
        // zip and 7z add to an archive that already exists, so one left by the previous tool would
        // mix into this one.
        fs::remove(dir.path() / "out.zip");
        ASSERT_EQ(std::system(("cd '" + source.string() + "' && " + tool.command).c_str()), 0)
            << tool.command;
        const std::string archive = read_file(dir.path() / "out.zip");
        const fs::path target = dir.path() / "target";
        // Files from the previous archive could otherwise hide an entry that was not unpacked.
        fs::remove_all(target);
        fs::create_directories(target);
        try {
            test_support::unpack_update_archive({archive.data(), archive.size()}, target.string() + "/");
        } catch (const base::Failure& f) {
            // Records the failure and goes on to the next tool, whereas a failing command above
            // ends the whole test.
            ADD_FAILURE() << tool.command << ": " << f.message();
            continue;
        }
        EXPECT_EQ(test_support::digest(test_support::installed_tree(target)),
                  test_support::digest(*tool.expected))
            << tool.command;
    }
}

} // namespace
} // namespace kolbrin::install
