// Linux only: removals where the user made a folder of the installation a link.
#include <gtest/gtest.h>

#include "install/installation.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/temp_dir.hpp"

namespace kolbrin::install {
namespace {

namespace fs = std::filesystem;
using test_support::FileTree;

// Release 1.1 has two identical files; the user makes the folder of one a link to the folder of
// the other. 1.2 drops the first folder and changes the file the link now reaches: a removal never
// goes through a link, so the new file stays, and so does the link.
TEST(RemovalLinux, NoRemovalReachesAFileThroughALink) {
    test_support::TempDir dir;
    test_support::install_archive(
        dir,
        test_support::release_archive(
            {{"kolbrin.exe", "1"}, {"lib/a.dll", "same"}, {"compat/a.dll", "same"}}),
        "1.1");
    fs::remove_all(dir.path() / "compat");
    fs::create_directory_symlink("lib", dir.path() / "compat");
    const auto prepared = test_support::install_archive(
        dir, test_support::release_archive({{"kolbrin.exe", "2"}, {"lib/a.dll", "new"}}), "1.2");
    EXPECT_EQ(prepared.removed, std::vector<std::string>{});
    EXPECT_EQ(prepared.kept, std::vector<std::string>{"compat/a.dll"});
    EXPECT_EQ(test_support::read_file(dir.path() / "lib" / "a.dll"), "new");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "compat"));
}

} // namespace
} // namespace kolbrin::install
