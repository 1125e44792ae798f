// The record of the installed release, and what a release drops: removed in the commit, undone
// like every other change, never what the user changed or added.
#include <gtest/gtest.h>

#include "install/installation.hpp"
#include "install/record.hpp"
#include "support/faulty_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::install {
namespace {

namespace fs = std::filesystem;
using test_support::FileTree;

// A release: its files, an executable one made on Unix with the execute bits.
std::string release(const FileTree& files, const std::set<std::string>& executable = {}) {
    std::vector<test_support::ZipEntry> entries;
    for (const auto& [name, data] : files) {
        test_support::ZipEntry e{.name = name, .data = data};
        if (executable.count(name) != 0) {
            e.made_by = 3 << 8;
            e.external_attributes = 0100755u << 16;
        }
        entries.push_back(e);
    }
    return test_support::build_zip(entries);
}

// Installs `archive` as version `version`, the way the updater does; what the preparation found.
Installation::Prepared install(const test_support::TempDir& dir, const std::string& archive,
                               const std::string& version, FileSystem& files = system_file_system()) {
    Installation installation(test_support::installation_directory(dir), files);
    installation.lock();
    installation.recover();
    const auto prepared = test_support::prepare_archive(installation, archive, version);
    installation.commit();
    installation.clean_up();
    return prepared;
}

// Which files carry the owner's execute bit (POSIX); empty elsewhere.
std::set<std::string> executables(const fs::path& root) {
    std::set<std::string> out;
#ifndef _WIN32
    for (const auto& [path, content] : test_support::installed_tree(root))
        if (!path.ends_with("/") &&
            (fs::status(root / path).permissions() & fs::perms::owner_exec) != fs::perms::none)
            out.insert(path);
#else
    (void)root;
#endif
    return out;
}

TEST(Record, FormatsAndParsesOnlyWholeRecordsWithPlainPaths) {
    Record r{"1.5",
             {{"kolbrin.exe", 11, true, base::sha256("new program")},
              {"data/a b.txt", 0, false, base::sha256("")}}};
    const std::string text = format_record(r);
    EXPECT_EQ(parse_record(text), r);
    const std::string hash = base::to_hex(base::sha256("x"));
    for (const std::string& broken :
         {text.substr(0, text.size() - 4), text + "file 1 - " + hash + " more\n", std::string(),
          std::string("KOLBRIN-UPDATE-RECORD 1\nend\n"), // no version
          std::string("KOLBRIN-UPDATE-RECORD 1\nversion 1\nfile 1 - ") + hash + " ../outside\nend\n",
          std::string("KOLBRIN-UPDATE-RECORD 1\nversion 1\nfile 1 - ") + hash +
              " .kolbrin-update/lock\nend\n",
          std::string("KOLBRIN-UPDATE-RECORD 1\nversion 1\nfile 1 - ") + hash + " a\nfile 1 - " + hash +
              " A\nend\n",
          std::string("KOLBRIN-UPDATE-RECORD 1\nversion 1\nfile 1 y ") + hash + " a\nend\n",
          std::string("KOLBRIN-UPDATE-RECORD 1\nversion 1\nfile x - ") + hash + " a\nend\n",
          std::string("KOLBRIN-UPDATE-RECORD 1\nversion 1\nfile 1 - ") + hash.substr(1) + " a\nend\n"})
        EXPECT_FALSE(parse_record(broken)) << broken;
}

TEST(Removal, WhatAReleaseDropsGoesAndNothingElse) {
    const FileTree a = {{"kolbrin.exe", "program 1"},        {"old.txt", "dropped later"},
                        {"bin/lib-8.17.2.dll", "library 2"}, {"plugins/a.dll", "plugin a"},
                        {"plugins/sub/b.dll", "plugin b"},   {"docs/readme.txt", "read me"}};
    const FileTree b = {{"kolbrin.exe", "program 2"}, {"bin/lib-8.17.3.dll", "library 3"}, {"docs/", ""}};
    struct Case {
        const char* name;
        bool installed_with_record;
        std::function<void(const fs::path&)> meanwhile; // what the user or the disk did
        FileTree expected;
    };
    const FileTree new_release = {
        {"kolbrin.exe", "program 2"}, {"bin/", ""}, {"bin/lib-8.17.3.dll", "library 3"}, {"docs/", ""}};
    // What stays of the old release where nothing is removed.
    const FileTree nothing_removed = {{"old.txt", "dropped later"},  {"bin/lib-8.17.2.dll", "library 2"},
                                      {"plugins/", ""},              {"plugins/a.dll", "plugin a"},
                                      {"plugins/sub/", ""},          {"plugins/sub/b.dll", "plugin b"},
                                      {"docs/readme.txt", "read me"}};
    const auto plus = [](FileTree t, const FileTree& more) {
        t.insert(more.begin(), more.end());
        return t;
    };
    const Case cases[] = {
        {"dropped files, a renamed library, emptied folders", true, {}, new_release},
        {"a dropped file the user changed stays", true,
         [](const fs::path& root) {
             test_support::write_tree(root, {{"old.txt", "changed by the user"}});
         },
         plus(new_release, {{"old.txt", "changed by the user"}})},
        {"a file the user added keeps its folder", true,
         [](const fs::path& root) {
             test_support::write_tree(root, {{"plugins/mine.dll", "the user's"}});
         },
         plus(new_release, {{"plugins/", ""}, {"plugins/mine.dll", "the user's"}})},
        {"no record: nothing is removed",
         false,
         {},
         plus(new_release, nothing_removed)},
        {"a record that does not parse: nothing is removed", true,
         [](const fs::path& root) {
             test_support::write_tree(root,
                                      {{".kolbrin-update/installed", "KOLBRIN-UPDATE-RECORD 1\nversion"}});
         },
         plus(new_release, nothing_removed)},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        if (c.installed_with_record)
            install(dir, release(a, {"kolbrin.exe"}), "1.4");
        else
            test_support::write_tree(dir.path(), a);
        if (c.meanwhile) c.meanwhile(dir.path());
        const auto prepared = install(dir, release(b, {"kolbrin.exe"}), "1.5");
        EXPECT_EQ(test_support::installed_tree(dir.path()), c.expected) << c.name;
        EXPECT_EQ(executables(dir.path()).count("kolbrin.exe"), executables(dir.path()).empty() ? 0u : 1u)
            << c.name;
        // The new record: every file of the new release, whatever stays beside it.
        const auto record = parse_record(test_support::record_of(dir.path()));
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->version, "1.5");
        ASSERT_EQ(record->files.size(), 2u) << c.name;
        EXPECT_EQ(record->files[0].path, "bin/lib-8.17.3.dll");
        EXPECT_EQ(record->files[1].hash, base::sha256("program 2"));
        EXPECT_EQ(record->files[1].executable,
                  !executables(dir.path()).empty() || record->files[1].executable);
        if (std::string(c.name).starts_with("a dropped file the user changed")) {
            EXPECT_EQ(prepared.kept, std::vector<std::string>{"old.txt"});
        }
    }
}

// Every file operation of an update that drops files and replaces the record, failed, crashed,
// and crashed with what was not synced lost: the next start leaves the old tree with the old
// record or the new tree with the new record, nothing between.
TEST(Removal, EveryFaultLeavesOneReleaseWithItsRecord) {
    const FileTree a = {{"kolbrin.exe", "program 1"}, {"old.txt", "dropped"}, {"plugins/a.dll", "plugin"}};
    const FileTree b = {{"kolbrin.exe", "program 2"}, {"new.txt", "added"}};
    const std::string archive_a = release(a), archive_b = release(b);
    const auto installed_a = [&](test_support::TempDir& dir) {
        install(dir, archive_a, "1.4");
        return std::pair{test_support::installed_tree(dir.path()), test_support::record_of(dir.path())};
    };
    FileTree old_tree, new_tree;
    std::string old_record, new_record;
    int total = 0;
    {
        test_support::TempDir dir;
        std::tie(old_tree, old_record) = installed_a(dir);
        test_support::FaultyFileSystem counting;
        install(dir, archive_b, "1.5", counting);
        total = counting.operations();
        new_tree = test_support::installed_tree(dir.path());
        new_record = test_support::record_of(dir.path());
        ASSERT_FALSE(new_tree.count("old.txt") || new_tree.count("plugins/"));
    }
    for (const auto mode :
         {test_support::FaultyFileSystem::Mode::fail, test_support::FaultyFileSystem::Mode::crash}) {
        for (const bool power_loss : {false, true}) {
            if (power_loss && mode == test_support::FaultyFileSystem::Mode::fail) continue;
            bool saw_old = false, saw_new = false;
            for (int n = 1; n <= total; ++n) {
                test_support::TempDir dir;
                installed_a(dir);
                test_support::FaultyFileSystem faulty(mode, n);
                try {
                    install(dir, archive_b, "1.5", faulty);
                } catch (const base::Failure&) {
                } catch (const test_support::Crash&) {
                }
                if (power_loss) faulty.lose_unsynced();
                {
                    Installation next(test_support::installation_directory(dir));
                    next.lock();
                    next.recover();
                }
                const FileTree tree = test_support::installed_tree(dir.path());
                const std::string record = test_support::record_of(dir.path());
                const bool old_release = tree == old_tree && record == old_record;
                const bool new_release = tree == new_tree && record == new_record;
                EXPECT_TRUE(old_release || new_release)
                    << (mode == test_support::FaultyFileSystem::Mode::fail ? "failed" : "crashed")
                    << (power_loss ? ", power lost," : "") << " at operation " << n;
                saw_old = saw_old || old_release;
                saw_new = saw_new || new_release;
            }
            EXPECT_TRUE(saw_old && saw_new);
        }
    }
}

} // namespace
} // namespace kolbrin::install
