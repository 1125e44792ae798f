// Win32 only: files held by another process, and targets without a drive letter.
#include "install/installation.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include "base/failure.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::install {
namespace {

using test_support::build_zip;

std::string unpack(const std::string& archive, const std::string& target) {
    try {
        unpack_update_archive({archive.data(), archive.size()}, target);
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

TEST(UpdateArchiveWindows, ATargetWithoutADriveLetterFails) {
    EXPECT_EQ(unpack(build_zip({{.name = "a.txt", .data = "x"}}), "\\\\no-such-server\\share\\"),
              "Das Laufwerk wurde nicht gefunden");
}

} // namespace
} // namespace kolbrin::install
