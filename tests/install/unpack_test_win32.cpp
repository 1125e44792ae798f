// Win32 only: files held by another process, targets without a drive letter, read-only files,
// short names and folder links.
#include "install/installation.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include "base/failure.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::install {
namespace {

using test_support::build_zip;

std::string unpack(const std::string& archive, const std::string& target) {
    try {
        test_support::unpack_update_archive({archive.data(), archive.size()}, target);
        return "";
    } catch (const base::Failure& f) {
        return f.message();
    }
}

TEST(UpdateArchiveWindows, AFileHeldOpenIsNotReplaced) {
    test_support::TempDir dir;
    const test_support::FileTree before = {
        {"target/", ""}, {"target/kolbrin.dll", "old"}, {"target/a.txt", "a"}};
    test_support::write_tree(dir.path(), before);
    const std::filesystem::path held = dir.path() / "target" / "kolbrin.dll";
    // Held the way a running program holds its files: open, and shared with nobody.
    HANDLE h = ::CreateFileW(held.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string message =
        unpack(build_zip({{.name = "a.txt", .data = "new"}, {.name = "kolbrin.dll", .data = "new"}}),
               test_support::utf8(dir.path() / "target") + "\\");
    ::CloseHandle(h);
    // The commit moves the held file aside first, which the system refuses (after a short retry).
    const std::string expected = "Datei \"" + test_support::utf8(held) + "\" kann nicht nach ";
    EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
    EXPECT_GT(message.size(), expected.size()) << "the system's text is missing";
    // a.txt was replaced and put back: nothing is replaced, and nothing of the attempt is left.
    EXPECT_EQ(test_support::installed_tree(dir.path()), before);
}

// A library the release drops that another program holds open for reading, sharing no deletion:
// it stays, logged as in use, the update goes through, and the next one removes it once it is free.
TEST(UpdateArchiveWindows, ADroppedFileHeldOpenStaysAndGoesLater) {
    test_support::TempDir dir;
    test_support::install_archive(
        dir, test_support::release_archive({{"kolbrin.exe", "1"}, {"plugin.dll", "old"}}), "1.1");
    const std::filesystem::path held = dir.path() / "plugin.dll";
    HANDLE h = ::CreateFileW(held.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    {
        Installation installation(test_support::installation_directory(dir));
        installation.lock();
        test_support::prepare_archive(installation, test_support::release_archive({{"kolbrin.exe", "2"}}),
                                      "1.2");
        EXPECT_EQ(installation.commit().in_use, std::vector<std::string>{"plugin.dll"});
        installation.clean_up();
    }
    ::CloseHandle(h);
    EXPECT_EQ(test_support::installed_tree(dir.path()),
              (test_support::FileTree{{"kolbrin.exe", "2"}, {"plugin.dll", "old"}}));
    test_support::install_archive(dir, test_support::release_archive({{"kolbrin.exe", "3"}}), "1.3");
    EXPECT_EQ(test_support::installed_tree(dir.path()), (test_support::FileTree{{"kolbrin.exe", "3"}}));
}

TEST(UpdateArchiveWindows, ATargetWithoutADriveLetterFails) {
    EXPECT_EQ(unpack(build_zip({{.name = "a.txt", .data = "x"}}), "\\\\no-such-server\\share\\"),
              "Das Laufwerk wurde nicht gefunden");
}

TEST(UpdateArchiveWindows, AReadOnlyFileIsReplacedAndItsBackupGoes) {
    test_support::TempDir dir;
    const std::string target = test_support::utf8(dir.path()) + "\\";
    test_support::write_tree(dir.path(), {{"kolbrin.dll", "old"}});
    const std::wstring installed = (dir.path() / "kolbrin.dll").wstring();
    ASSERT_TRUE(::SetFileAttributesW(installed.c_str(), FILE_ATTRIBUTE_READONLY));
    // Three updates in a row: none may find the staging area of the one before.
    for (const std::string version : {"2", "3", "4"}) {
        EXPECT_EQ(unpack(build_zip({{.name = "kolbrin.dll", .data = version}}), target), "") << version;
        EXPECT_EQ(test_support::read_file(dir.path() / "kolbrin.dll"), version);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".kolbrin-update" / "txn")) << version;
    }
}

// The name Windows gives a file beside its own (KOLBRI~1.DLL), or the long one where it gives none.
std::string short_name(const std::filesystem::path& path) {
    std::wstring out(MAX_PATH, L'\0');
    const DWORD n = ::GetShortPathNameW(path.wstring().c_str(), out.data(), MAX_PATH);
    out.resize(n < MAX_PATH ? n : 0);
    return test_support::utf8(std::filesystem::path(out).filename());
}

TEST(UpdateArchiveWindows, AShortNameReachesNoFileOfAnotherName) {
    test_support::TempDir dir;
    const std::string target = test_support::utf8(dir.path()) + "\\";
    const test_support::FileTree before = {{"kolbrin-data.dll", "installed"}};
    test_support::write_tree(dir.path(), before);
    {
        Installation installation(target);
        installation.lock(); // makes the updater's folder
    }
    struct Case {
        std::filesystem::path aliased;
        std::string entry_below; // after the short name
        std::string refusal;     // the message's start
    };
    for (const Case& c : {Case{dir.path() / "kolbrin-data.dll", "", "Der Name "},
                          Case{dir.path() / ".kolbrin-update", "/planted.txt", "Der Pfad "}}) {
        const std::string alias = short_name(c.aliased);
        if (alias.empty() || alias == test_support::utf8(c.aliased.filename())) {
            std::printf("no short name for %s here: case skipped\n", test_support::utf8(c.aliased).c_str());
            continue;
        }
        const std::string message =
            unpack(build_zip({{.name = alias + c.entry_below, .data = "replaced"}}), target);
        EXPECT_EQ(message.substr(0, c.refusal.size()), c.refusal) << alias << ": " << message;
        EXPECT_EQ(test_support::installed_tree(dir.path()), before) << alias;
    }
}

TEST(UpdateArchiveWindows, AFolderLinkLeadingOutIsRefusedBeforeAnythingChanges) {
    test_support::TempDir dir, outside;
    const std::string target = test_support::utf8(dir.path()) + "\\";
    test_support::write_tree(dir.path(), {{"kolbrin.exe", "old"}});
    const test_support::FolderLink link(outside.path(), dir.path() / "data");
    if (!link.made()) GTEST_SKIP() << "no folder links here";
    const std::string message =
        unpack(build_zip({{.name = "kolbrin.exe", .data = "new"}, {.name = "data/readme.txt", .data = "x"}}),
               target);
    EXPECT_NE(message.find("Verknüpfung"), std::string::npos) << message;
    EXPECT_EQ(test_support::read_file(dir.path() / "kolbrin.exe"), "old");
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

} // namespace
} // namespace kolbrin::install
