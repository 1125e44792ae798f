// The policy file counts only where it and its folder are root's alone: every other owner, mode or
// kind of file is ignored with a note saying why, and nothing of it applies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "app/policy.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Each case starts from a folder and file that would be accepted and spoils one thing, so the
// expected reason can only come from that change.
TEST(PolicyFile, CountsOnlyWhereRootAloneMayWriteIt) {
    // Without root, the files made here would belong to the caller, so even the first case would
    // be refused, and chown to another owner would fail.
    if (::geteuid() != 0) GTEST_SKIP() << "the owners are set as root";
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& file)> plant;
        // Compared with the end of the note only, so text before the reason, such as a path, need
        // not be repeated here.
        std::string why; // empty: applied
    };
    const uid_t nobody = 65534;
    const Case cases[] = {
        {"root's alone", [](const fs::path&, const fs::path&) {}, ""},
        {"the file writable by others", [](const fs::path&, const fs::path& f) { ::chmod(f.c_str(), 0666); },
         "die Datei ist auch für andere beschreibbar"},
        {"the file another's",
         [&](const fs::path&, const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), nobody, 0), 0); },
         "die Datei gehört nicht root"},
        {"the folder writable by its group",
         [](const fs::path& d, const fs::path&) { ::chmod(d.c_str(), 0775); },
         "ist auch für andere beschreibbar"},
        {"the folder another's",
         [&](const fs::path& d, const fs::path&) { ASSERT_EQ(::chown(d.c_str(), nobody, 0), 0); },
         "gehört nicht root"},
        {"a link",
         [](const fs::path& d, const fs::path& f) {
             // The target keeps root as owner and mode 0644, which leaves the link itself as the
             // only ground for refusal.
             fs::rename(f, d / "elsewhere");
             fs::create_symlink(d / "elsewhere", f);
         },
         "die Datei ist ein Link"},
        {"a FIFO",
         [](const fs::path&, const fs::path& f) {
             // mkfifo fails with EEXIST while the name is taken, so the regular file goes first.
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
         },
         "die Datei ist keine gewöhnliche Datei"},
        {"too large",
         [](const fs::path&, const fs::path& f) { write_file(f, "Channel beta\n" + std::string(4096, '#')); },
         "die Datei ist größer als 4 KiB"},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        const fs::path folder = dir.path() / "kolbrin";
        // The mode given at creation is cut by the umask: with 002 the folder would get 0775 and
        // be refused as group-writable. The chmod makes it 0755 under any umask.
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0755);
        const fs::path file = folder / "update-policy";
        write_file(file, "Channel beta\nMaximumVersion 2.0\n");
        ::chmod(file.c_str(), 0644);
        // Runs after both chmod calls, which would otherwise reset the modes a case plants.
        c.plant(folder, file);
        const Policies p = sys::read_policies_from(folder.string(), false, false);
        if (c.why.empty()) {
            EXPECT_EQ(p.channel, "beta") << c.name;
            EXPECT_EQ(p.maximum_version, "2.0") << c.name;
            // An accepted file leaves a note too, listing what applies. ASSERT stops before
            // notes[0] would index an empty vector.
            ASSERT_EQ(p.notes.size(), 1u) << c.name;
            EXPECT_EQ(p.notes[0], "Richtlinien aus " + file.string() + ": Channel beta, MaximumVersion 2.0");
        } else {
            // The oversized file has 13 + 4096 = 4109 bytes and starts with a valid Channel line,
            // so this also shows that no readable beginning is applied.
            EXPECT_FALSE(p.channel) << c.name;
            ASSERT_EQ(p.notes.size(), 1u) << c.name;
            EXPECT_TRUE(
                p.notes[0].starts_with("Die Richtlinien in " + file.string() + " werden nicht beachtet: "))
                << p.notes[0];
            EXPECT_TRUE(p.notes[0].ends_with(c.why)) << c.name << ": " << p.notes[0];
        }
    }
    // No folder, or no file in it: no policies, nothing to say.
    test_support::TempDir empty;
    EXPECT_TRUE(sys::read_policies_from((empty.path() / "none").string(), false, false).notes.empty());
    EXPECT_TRUE(sys::read_policies_from(empty.path().string(), false, false).notes.empty());
}

} // namespace
} // namespace kolbrin::app
