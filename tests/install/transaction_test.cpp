// The installation as a transaction: every operation of a small installation failed, or crashed
// at with and without losing what was not synced; the tree is always the old one or the new one,
// and the next start leaves no stray file.
#include "install/installation.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "install/journal.hpp"
#include "support/faulty_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::install {
namespace {

namespace fs = std::filesystem;
using test_support::Crash;
using test_support::FaultyFileSystem;
using test_support::FileTree;

const FileTree old_tree = {
    {"kolbrin.exe", "old program"},    {"data/", ""},
    {"data/readme.txt", "old readme"}, {"keep.txt", "not in the archive"},
    {"update.exe", "old updater"},
};
const std::string archive = test_support::build_zip({
    {.name = "kolbrin.exe", .data = "new program"},
    {.name = "data/readme.txt", .data = "new readme"},
    {.name = "data/added.txt", .data = "added"},
    {.name = "new/deeper/file.txt", .data = "in new folders"},
    {.name = "tools/run.sh", .data = "#!/bin/sh\n", .made_by = 3 << 8, .external_attributes = 0100755u << 16},
    {.name = "update.exe", .data = "new updater"},
});
const FileTree new_tree = {
    {"kolbrin.exe", "new program"},
    {"data/", ""},
    {"data/readme.txt", "new readme"},
    {"data/added.txt", "added"},
    {"keep.txt", "not in the archive"},
    {"new/", ""},
    {"new/deeper/", ""},
    {"new/deeper/file.txt", "in new folders"},
    {"tools/", ""},
    {"tools/run.sh", "#!/bin/sh\n"},
    {"update.exe", "new updater"},
};

// Prepares and commits through `files`; true when the commit went through.
bool install_with(const test_support::TempDir& dir, FileSystem& files) {
    Installation installation(test_support::installation_directory(dir), files);
    installation.lock();
    test_support::prepare_archive(installation, archive);
    installation.commit();
    return true;
}

// What the next start does: recover, then look.
FileTree after_next_start(const test_support::TempDir& dir) {
    Installation next(test_support::installation_directory(dir));
    next.lock();
    next.recover();
    EXPECT_EQ(next.leftover(), Installation::Leftover::none);
    return test_support::installed_tree(dir.path());
}

int operations_of_a_whole_update() {
    test_support::TempDir dir;
    test_support::write_tree(dir.path(), old_tree);
    FaultyFileSystem counting;
    install_with(dir, counting);
    EXPECT_EQ(test_support::installed_tree(dir.path()), new_tree);
    return counting.operations();
}

TEST(Transaction, EveryFailedOperationLeavesOneVersion) {
    const int total = operations_of_a_whole_update();
    ASSERT_GT(total, 20);
    for (int n = 1; n <= total; ++n) {
        test_support::TempDir dir;
        test_support::write_tree(dir.path(), old_tree);
        FaultyFileSystem failing(FaultyFileSystem::Mode::fail, n);
        bool committed = false;
        try {
            committed = install_with(dir, failing);
        } catch (const CommitFailure& f) {
            EXPECT_TRUE(f.restored()) << "operation " << n;
        } catch (const base::Failure&) {
        }
        // Past the commit point a failure only leaves clean-up for the next start.
        const FileTree now = test_support::installed_tree(dir.path());
        if (!committed) {
            EXPECT_EQ(now, old_tree) << "failed at operation " << n;
        }
        EXPECT_EQ(after_next_start(dir), committed ? new_tree : old_tree) << "failed at operation " << n;
    }
}

TEST(Transaction, EveryCrashIsRecoveredToOneVersion) {
    const int total = operations_of_a_whole_update();
    for (bool power_loss : {false, true}) {
        bool saw_new = false, saw_old_after_commit_began = false;
        for (int n = 1; n <= total; ++n) {
            test_support::TempDir dir;
            test_support::write_tree(dir.path(), old_tree);
            FaultyFileSystem crashing(FaultyFileSystem::Mode::crash, n);
            try {
                install_with(dir, crashing);
            } catch (const Crash&) {
            }
            ASSERT_TRUE(crashing.crashed()) << n;
            if (power_loss) crashing.lose_unsynced();
            const FileTree recovered = after_next_start(dir);
            EXPECT_TRUE(recovered == old_tree || recovered == new_tree)
                << (power_loss ? "power lost" : "killed") << " at operation " << n;
            saw_new = saw_new || recovered == new_tree;
            saw_old_after_commit_began =
                saw_old_after_commit_began || (recovered == old_tree && n > total / 2);
        }
        // The walk reached both sides of the commit point.
        EXPECT_TRUE(saw_new);
        EXPECT_TRUE(saw_old_after_commit_began);
    }
}

TEST(Transaction, RefusedArchivesTouchNothing) {
    struct Case {
        const char* name;
        std::vector<test_support::ZipEntry> entries;
        std::string failure; // a prefix
    };
    const std::string windows = "Der Name ";
    const Case cases[] = {
        {"a trailing dot", {{.name = "kolbrin.exe.", .data = "x"}}, windows},
        {"a trailing blank", {{.name = "kolbrin.exe ", .data = "x"}}, windows},
        {"an asterisk", {{.name = "a*b.txt", .data = "x"}}, windows},
        {"a question mark", {{.name = "docs/a?.txt", .data = "x"}}, windows},
        {"a device name", {{.name = "con", .data = "x"}}, windows},
        {"a device name with an extension", {{.name = "sub/Lpt3.log", .data = "x"}}, windows},
        {"a device name as a folder", {{.name = "aux/x.txt", .data = "x"}}, windows},
        {"a device name with a superscript digit",
         {{.name = "sub/com\u00B9.txt", .data = "x", .flag = 0x0800}},
         windows},
        {"a printer with a superscript digit", {{.name = "LPT\u00B3", .data = "x", .flag = 0x0800}}, windows},
        {"names that differ in case",
         {{.name = "KOLBRIN.EXE", .data = "x"}, {.name = "kolbrin.exe", .data = "y"}},
         "Die Namen \"KOLBRIN.EXE\" und \"kolbrin.exe\" unterscheiden sich nur"},
        {"folders that differ in case",
         {{.name = "Docs/a.txt", .data = "x"}, {.name = "docs/b.txt", .data = "y"}},
         "Die Namen \"Docs\" und \"docs\""},
        {"non-ASCII letters that differ in case",
         {{.name = "\xC3\x84.txt", .data = "x", .flag = 0x800},
          {.name = "\xC3\xA4.txt", .data = "y", .flag = 0x800}},
         "Die Namen "},
        {"a file and a folder of one name",
         {{.name = "docs", .data = "x"}, {.name = "docs/b.txt", .data = "y"}},
         "Der Name \"docs\" steht für eine Datei und für ein Verzeichnis"},
        {"the updater's own folder", {{.name = ".kolbrin-update/txn/journal", .data = "x"}}, "Der Pfad "},
        {"the updater's own folder in another case",
         {{.name = ".KOLBRIN-Update/lock", .data = "x"}},
         "Der Pfad "},
        // Without a record nothing shows them as the installed release's own.
        {"a folder where a file is",
         {{.name = "data", .data = "x"}},
         "Die installierte Datei (oder der Ordner) \"data\" steht der neuen Version im Weg."},
        {"a file where a folder is",
         {{.name = "keep.txt/inner.txt", .data = "x"}},
         "Die installierte Datei (oder der Ordner) \"keep.txt\" steht der neuen Version im Weg."},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        test_support::write_tree(dir.path(), old_tree);
        const std::string bytes = test_support::build_zip(c.entries);
        Installation installation(test_support::installation_directory(dir));
        installation.lock();
        std::string failure;
        try {
            test_support::prepare_archive(installation, bytes);
        } catch (const base::Failure& f) {
            failure = f.message();
        }
        EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name << ": " << failure;
        EXPECT_EQ(test_support::installed_tree(dir.path()), old_tree) << c.name;
    }
}

TEST(Transaction, TheSameNameTwiceKeepsTheLaterContent) {
    test_support::TempDir dir;
    const std::string bytes = test_support::build_zip({{.name = "x.dll", .data = "first"},
                                                       {.name = "sub/y.txt", .data = "y"},
                                                       {.name = "x.dll", .data = "second"}});
    test_support::unpack_update_archive({bytes.data(), bytes.size()},
                                        test_support::installation_directory(dir));
    EXPECT_EQ(test_support::installed_tree(dir.path()),
              (FileTree{{"x.dll", "second"}, {"sub/", ""}, {"sub/y.txt", "y"}}));
}

TEST(Transaction, ASecondUpdaterFindsTheLockHeld) {
    test_support::TempDir dir;
    Installation first(test_support::installation_directory(dir));
    first.lock();
    Installation second(test_support::installation_directory(dir));
    EXPECT_THROW(second.lock(), LockHeld);
}

TEST(Transaction, AnInstallationThatCannotBeLockedIsNotReportedAsHeld) {
    // A file where the updater's folder must go: the lock cannot be created (as in a folder the
    // user may not write to, which root, running the tests, always may).
    test_support::TempDir dir;
    test_support::write_tree(dir.path(), {{".kolbrin-update", "a file"}});
    Installation installation(test_support::installation_directory(dir));
    try {
        installation.lock();
        ADD_FAILURE() << "locked";
    } catch (const LockHeld&) {
        ADD_FAILURE() << "reported as held";
    } catch (const base::Failure& f) {
        EXPECT_EQ(f.kind(), base::FailureKind::file_system);
        EXPECT_NE(f.message().find(".kolbrin-update\" kann nicht erstellt werden"), std::string::npos)
            << f.message();
    }
}

TEST(Transaction, TransientRefusalsAreRetriedBriefly) {
    // A file system that refuses the first rename of the commit twice, as a virus scanner
    // holding a new file would.
    class Scanned : public FaultyFileSystem {
    public:
        int refusals = 2;
        void rename(const std::string& from, const std::string& to) override {
            if (from.find("txn") == std::string::npos && refusals-- > 0)
                throw SystemFailure("sharing violation", 32, true);
            FaultyFileSystem::rename(from, to);
        }
    };
    test_support::TempDir dir;
    test_support::write_tree(dir.path(), old_tree);
    Scanned files;
    install_with(dir, files);
    EXPECT_EQ(test_support::installed_tree(dir.path()), new_tree);
    EXPECT_EQ(files.pauses.size(), 2u);
}

TEST(Transaction, TheFreeSpaceCountsTheJournalAndTheFileSystemsRecords) {
    // A volume with room for the files' contents alone: the commit would run out of space after
    // the stop, so the preparation refuses.
    class Tight : public FileSystemWrapper {
    public:
        explicit Tight(std::uint64_t free) : FileSystemWrapper(system_file_system()), free_(free) {}
        std::uint64_t free_space(const std::string&) override { return free_; }

    private:
        std::uint64_t free_;
    };
    std::uint64_t contents = 0;
    for (const auto& e : zip::examine_archive({archive.data(), archive.size()}).entries)
        contents += e.header.UncompressedSize;
    for (const auto& [free, enough] : {std::pair{contents, false}, std::pair{contents + (1 << 20), true}}) {
        test_support::TempDir dir;
        test_support::write_tree(dir.path(), old_tree);
        Tight tight(free);
        std::string failure;
        try {
            install_with(dir, tight);
        } catch (const base::Failure& f) {
            failure = f.message();
        }
        EXPECT_EQ(failure, enough ? "" : "Nicht genügend freier Speicherplatz für das Update") << free;
        EXPECT_EQ(test_support::installed_tree(dir.path()), enough ? new_tree : old_tree) << free;
    }
}

TEST(Transaction, FoldersTheCommitCouldNotRenameIntoAreRefusedInThePreparation) {
    // A folder of the archive that is a link leading out of the installation, and one that stays
    // in it; a folder that is another file system. (Links and mounts as this system allows them.)
    struct Case {
        const char* name;
        std::string failure; // a prefix; empty: installs
    };
    const Case cases[] = {
        {"a link leading out", "Der Pfad "},
        {"a link staying inside", ""},
        {"another file system", "Der Pfad "},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir, outside;
        test_support::write_tree(dir.path(), {{"kolbrin.exe", "old program"}, {"elsewhere/", ""}});
        const fs::path data = dir.path() / "data";
        const std::string how = c.name;
        std::optional<test_support::FolderLink> link;
        bool mounted = false;
        if (how == "a link leading out")
            link.emplace(outside.path(), data);
        else if (how == "a link staying inside")
            link.emplace(dir.path() / "elsewhere", data);
        else
            mounted = test_support::mount_scratch_file_system(data);
        if (link ? !link->made() : !mounted) {
            std::printf("%s: not possible here, row skipped\n", c.name);
            continue;
        }
        const FileTree before = test_support::installed_tree(dir.path());
        const std::string bytes = test_support::build_zip(
            {{.name = "kolbrin.exe", .data = "new"}, {.name = "data/readme.txt", .data = "new readme"}});
        Installation installation(test_support::installation_directory(dir));
        installation.lock();
        std::string failure;
        try {
            test_support::prepare_archive(installation, bytes);
            installation.commit();
        } catch (const base::Failure& f) {
            failure = f.message();
        }
        if (c.failure.empty()) {
            EXPECT_EQ(failure, "") << c.name;
            EXPECT_EQ(test_support::read_file(dir.path() / "elsewhere" / "readme.txt"), "new readme")
                << c.name;
        } else {
            EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name << ": " << failure;
            EXPECT_EQ(test_support::installed_tree(dir.path()), before) << c.name;
            EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
        }
        if (mounted) test_support::unmount_scratch_file_system(data);
    }
}

// Every kind of line round-trips; a journal of format 1 (an earlier updater's) is still read; and
// each broken form, the path rules among them, refuses the whole journal.
TEST(Journal, FormatsAndParsesOnlyWholeJournals) {
    const base::Sha256Digest hash = base::sha256("dropped");
    Journal j;
    j.cleared = {{5, "data", 7, hash}, {6, "plugins/a.dll", 0, base::sha256("")}};
    j.removed_folders = {"plugins/sub", "plugins"};
    j.recased = {{"Docs", "docs"}};
    j.directories = {"new", "new/deeper"};
    j.files = {{0, "kolbrin.exe", ""}, {12, "name with blanks.txt", ""}, {13, "lib/foo.dll", "lib/Foo.dll"}};
    j.removals = {{7, "old.txt", 7, hash}};
    j.record = 14;
    j.emptied = {"plugins/sub", "gone"};
    const std::string text = format_journal(j);
    EXPECT_EQ(parse_journal(text), j) << text;

    Journal v1;
    v1.directories = {"new"};
    v1.files = {{0, "kolbrin.exe", ""}};
    v1.removals = {{1, "old.txt", std::nullopt, {}}};
    v1.record = 2;
    v1.emptied = {"gone"};
    EXPECT_EQ(parse_journal("KOLBRIN-UPDATE-JOURNAL 1\ndirectory new\nfile 0 kolbrin.exe\nremove 1 old.txt\n"
                            "record 2\nemptied gone\nend\n"),
              v1);
    // ... and is written back as it came, in format 1: format 2 requires each removal's check.
    EXPECT_EQ(parse_journal(format_journal(v1)), v1);

    const std::string h = base::to_hex(hash);
    const std::string head = "KOLBRIN-UPDATE-JOURNAL 2\n";
    // Names that differ in case only are one path where names ignore case, two elsewhere (a release
    // renaming Foo.dll to foo.dll on Linux removes the one and makes the other).
    EXPECT_EQ(parse_journal(head + "file 1 foo.dll\nremove 2 3 " + h + " Foo.dll\nend\n").has_value(),
              !names_ignore_case());
    for (const std::string& broken : {
             text.substr(0, text.size() - 4),                        // cut off before its end
             text + "file 99 more\n",                                // past its end
             std::string(),                                          // empty
             std::string("KOLBRIN-UPDATE-JOURNAL 3\nend\n"),         // another format
             head + "file 1 x\nfile 1 y\nend\n",                     // a number twice
             head + "file 1 x\nfile 2 x\nend\n",                     // a path twice
             head + "file x y\nend\n",                               // no number
             head + "file 1 ../outside\nend\n",                      // out of the installation
             head + "file 1 a//b\nend\n",                            // an empty component
             head + "directory .kolbrin-update/txn\nend\n",          // the updater's own folder
             head + "emptied .KOLBRIN-UPDATE\nend\n",                // ... in any spelling
             head + "file 1 lib/foo.dll\tlib/bar.dll\nend\n",        // a former name that is another name
             head + "recase Docs\tother\nend\n",                     // a new case that is another name
             head + "recase Docs\nend\n",                            // one name only
             head + "remove 1 7 " + h + "\nend\n",                   // no path
             head + "remove 1 7 " + h.substr(2) + " old.txt\nend\n", // a hash cut short
             head + "remove 1 x " + h + " old.txt\nend\n",           // no size
             head + "clear 1 old.txt\nend\n",                        // a clear line without its check
             head + "rmdir ../up\nend\n",                            // a folder out of the installation
             head + "record 1\nrecord 2\nend\n",                     // two records
             head + "delete 1 x\nend\n",                             // an unknown kind of line
             std::string("KOLBRIN-UPDATE-JOURNAL 1\nclear 1 7 ") + h + " data\nend\n", // not in format 1
             std::string("KOLBRIN-UPDATE-JOURNAL 1\nremove 1 7 ") + h +
                 " old.txt\nend\n", // hash in format 1: a path
         }) {
        const auto parsed = parse_journal(broken);
        // Format 1's remove line takes the rest as a path: "7 <hash> old.txt" is one, with blanks,
        // and so parses; every other form must not.
        if (broken.starts_with("KOLBRIN-UPDATE-JOURNAL 1\nremove")) {
            ASSERT_TRUE(parsed) << broken;
            EXPECT_EQ(parsed->removals.at(0).path, "7 " + h + " old.txt");
            continue;
        }
        EXPECT_FALSE(parsed) << broken;
    }
}

} // namespace
} // namespace kolbrin::install

namespace kolbrin::install {
namespace {

// A file of a release beyond 4 GiB (a delta's, which no ZIP field limits) is planned like any
// other and counted in full against the free space: with 4.5 GiB free, 5 GiB do not fit.
TEST(Plan, AFileBeyondFourGiBIsPlannedAndCountedInFull) {
    test_support::TempDir dir;
    class FourAndAHalfGiBFree : public FileSystemWrapper {
    public:
        FourAndAHalfGiBFree() : FileSystemWrapper(system_file_system()) {}
        std::uint64_t free_space(const std::string&) override { return std::uint64_t{9} << 29; }
    } files;
    Release release;
    release.version = "2";
    Release::Entry big;
    big.components = {"big.pak"};
    big.name = "big.pak";
    big.size = std::uint64_t{5} << 30;
    big.hash = base::sha256("not decoded");
    big.source = Release::Source::frame;
    release.entries.push_back(big);
    const Plan plan = plan_installation(release, test_support::installation_directory(dir), files, nullptr);
    ASSERT_EQ(plan.files.size(), 1u);
    EXPECT_EQ(release.entries[plan.files[0].entry].size, std::uint64_t{5} << 30);
    Installation installation(test_support::installation_directory(dir), files);
    installation.lock();
    try {
        installation.prepare(release);
        ADD_FAILURE() << "prepared";
    } catch (const base::Failure& f) {
        EXPECT_EQ(f.message(), "Nicht genügend freier Speicherplatz für das Update");
    }
}

} // namespace
} // namespace kolbrin::install
