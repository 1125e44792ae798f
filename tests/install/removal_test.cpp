// The record of the installed release, and what a release drops: removed in the commit, undone
// like every other change, never what the user changed or added.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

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

using test_support::install_archive;
using test_support::release_archive;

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

// Both formats round-trip (the one with files still to remove only where there are any), and every
// broken form refuses the whole record, with the line and the reason for the log.
TEST(Record, FormatsAndParsesOnlyWholeRecordsWithPlainPaths) {
    Record r{"1.5",
             {{"kolbrin.exe", 11, true, base::sha256("new program")},
              {"data/a b.txt", 0, false, base::sha256("")}},
             {}};
    const std::string text = format_record(r);
    EXPECT_TRUE(text.starts_with("KOLBRIN-UPDATE-RECORD 1\n")) << text;
    EXPECT_EQ(parse_record(text), r);
    Record with_gone = r;
    with_gone.gone = {{"old.dll", 4, false, base::sha256("held")}};
    EXPECT_TRUE(format_record(with_gone).starts_with("KOLBRIN-UPDATE-RECORD 2\n"));
    EXPECT_EQ(parse_record(format_record(with_gone)), with_gone);

    const std::string hash = base::to_hex(base::sha256("x"));
    const std::string v1 = "KOLBRIN-UPDATE-RECORD 1\nversion 1\n";
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {text.substr(0, text.size() - 2), "Zeile 5: abgeschnitten"},
        {text + "file 1 - " + hash + " more\n", "Zeile 6: nach dem Ende"},
        {"", "Zeile 1: leer"},
        {"KOLBRIN-UPDATE-RECORD 1\nend\n", "Zeile 2: keine Version"},
        {v1 + "file 1 - " + hash + " ../outside\nend\n", "Zeile 3: ungültiger Pfad"},
        {v1 + "file 1 - " + hash + " .kolbrin-update/lock\nend\n", "Zeile 3: ungültiger Pfad"},
        {v1 + "file 1 - " + hash + " a\nfile 1 - " + hash + " A\nend\n", "Zeile 4: doppelter Pfad"},
        {v1 + "file 1 y " + hash + " a\nend\n", "Zeile 3: keine Ausführbarkeit"},
        {v1 + "file x - " + hash + " a\nend\n", "Zeile 3: keine Größe"},
        {v1 + "file 01 - " + hash + " a\nend\n", "Zeile 3: keine Größe"}, // one spelling of each number
        {v1 + "file 1 - " + hash.substr(1) + " a\nend\n", "Zeile 3: keine Prüfsumme"},
        {v1 + "gone 1 " + hash + " a\nend\n", "Zeile 3: unbekannte Zeile"}, // not in format 1
        {"KOLBRIN-UPDATE-RECORD 2\nversion 1\ngone 1 " + hash + " a\ngone 1 " + hash + " a\nend\n",
         "Zeile 4: doppelter Pfad"},
        {"KOLBRIN-UPDATE-RECORD 3\nversion 1\nend\n", "Zeile 1: kein Eintrag dieser Art"},
        {v1, "Zeile 3: kein Ende"},
    };
    for (const Case& c : cases) {
        base::ParseError why;
        EXPECT_FALSE(parse_record(c.text, &why)) << c.text;
        EXPECT_EQ(why.text(), c.reason) << c.text;
    }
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
    const FileTree nothing_removed = {{"old.txt", "dropped later"},
                                      {"bin/lib-8.17.2.dll", "library 2"},
                                      {"plugins/", ""},
                                      {"plugins/a.dll", "plugin a"},
                                      {"plugins/sub/", ""},
                                      {"plugins/sub/b.dll", "plugin b"},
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
        {"no record: nothing is removed", false, {}, plus(new_release, nothing_removed)},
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
            install_archive(dir, release_archive(a, {"kolbrin.exe"}), "1.4");
        else
            test_support::write_tree(dir.path(), a);
        if (c.meanwhile) c.meanwhile(dir.path());
        const auto prepared = install_archive(dir, release_archive(b, {"kolbrin.exe"}), "1.5");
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

// A file the release drops (or that stands in its way) written after the preparation, as Kolbrin
// writes its settings when it is asked to close: the commit moves it aside with the rest, and it
// comes back before Kolbrin starts, in its place or, where the release put something there,
// beside it as NAME.bisher. What was not written goes.
TEST(Removal, AFileWrittenAfterThePreparationComesBack) {
    struct Case {
        const char* name;
        FileTree installed, release;
        std::string written; // the file Kolbrin writes once the update is prepared
        FileTree expected;   // what stands of it afterwards
        std::string placed;
    };
    const Case cases[] = {
        {"a dropped file",
         {{"kolbrin.exe", "1"}, {"settings.ini", "a=1\n"}},
         {{"kolbrin.exe", "2"}},
         "settings.ini",
         {{"kolbrin.exe", "2"}, {"settings.ini", "a=1\nb=2\n"}},
         "settings.ini"},
        {"a file where the release has a folder",
         {{"kolbrin.exe", "1"}, {"data", "a=1\n"}},
         {{"kolbrin.exe", "2"}, {"data/new.txt", "new"}},
         "data",
         {{"kolbrin.exe", "2"}, {"data/", ""}, {"data/new.txt", "new"}, {"data.bisher", "a=1\nb=2\n"}},
         "data.bisher"},
        {"a file in a folder where the release has a file",
         {{"kolbrin.exe", "1"}, {"plugins/a.ini", "a=1\n"}},
         {{"kolbrin.exe", "2"}, {"plugins", "now a file"}},
         "plugins/a.ini",
         {{"kolbrin.exe", "2"},
          {"plugins", "now a file"},
          {"plugins.bisher/", ""},
          {"plugins.bisher/a.ini", "a=1\nb=2\n"}},
         "plugins.bisher/a.ini"},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        install_archive(dir, release_archive(c.installed), "1.1");
        Installation installation(test_support::installation_directory(dir));
        installation.lock();
        test_support::prepare_archive(installation, release_archive(c.release), "1.2");
        std::ofstream(dir.path() / fs::u8path(c.written), std::ios::app | std::ios::binary) << "b=2\n";
        const auto committed = installation.commit();
        EXPECT_TRUE(committed.in_use.empty() && committed.replaced.empty()) << c.name;
        const auto returned = installation.return_changed_removals();
        ASSERT_EQ(returned.size(), 1u) << c.name;
        EXPECT_EQ(returned[0].path, c.written) << c.name;
        EXPECT_EQ(returned[0].placed, c.placed) << c.name;
        installation.clean_up();
        EXPECT_EQ(test_support::installed_tree(dir.path()), c.expected) << c.name;
    }
    // Unwritten, it goes; and a commit that crashes before the check leaves it to the next start,
    // which brings the written file back before it removes the backups.
    test_support::TempDir dir;
    install_archive(dir, release_archive({{"kolbrin.exe", "1"}, {"settings.ini", "a=1\n"}, {"old.txt", "x"}}),
                    "1.1");
    {
        // The updater dies right after the commit point: nothing after it reaches the disk.
        int stage = 0; // 1: the commit point made, 2: and synced
        test_support::FaultyFileSystem dying(test_support::FaultyFileSystem::Mode::crash,
                                             [&](int, const std::string& op) {
                                                 if (stage == 2) return true;
                                                 if (op.starts_with("create ") && op.ends_with("committed"))
                                                     stage = 1;
                                                 if (stage == 1 && op == "sync") stage = 2;
                                                 return false;
                                             });
        Installation installation(test_support::installation_directory(dir), dying);
        installation.lock();
        test_support::prepare_archive(installation, release_archive({{"kolbrin.exe", "2"}}), "1.2");
        std::ofstream(dir.path() / "settings.ini", std::ios::app | std::ios::binary) << "b=2\n";
        installation.commit();
        EXPECT_THROW(installation.return_changed_removals(), test_support::Crash);
    }
    Installation next(test_support::installation_directory(dir));
    next.lock();
    next.recover();
    EXPECT_EQ(test_support::installed_tree(dir.path()),
              (FileTree{{"kolbrin.exe", "2"}, {"settings.ini", "a=1\nb=2\n"}}));
}

// A path that changes kind: the installed release's own, unchanged file or folder is moved aside
// like a dropped file and the release's entry takes its place (and comes back with an undo);
// anything else in its place refuses the update before anything is stopped.
TEST(Removal, APathThatChangesKindIsReplacedWhenItIsTheReleasesOwn) {
    const FileTree file_data = {{"kolbrin.exe", "1"}, {"data", "a file"}, {"keep.txt", "k"}};
    const FileTree folder_data = {
        {"kolbrin.exe", "1"}, {"data/a.txt", "a"}, {"data/sub/b.txt", "b"}, {"keep.txt", "k"}};
    const FileTree to_folder = {{"kolbrin.exe", "2"}, {"data/new.txt", "new"}, {"keep.txt", "k"}};
    const FileTree to_file = {{"kolbrin.exe", "2"}, {"data", "now a file"}, {"keep.txt", "k"}};
    const std::string refused =
        "Die installierte Datei (oder der Ordner) \"data\" steht der neuen Version im Weg.";
    struct Case {
        const char* name;
        FileTree installed, release;
        std::function<void(const fs::path&)> meanwhile;
        std::string failure; // empty: installed
    };
    const Case cases[] = {
        {"a file becomes a folder", file_data, to_folder, {}, ""},
        {"a folder becomes a file", folder_data, to_file, {}, ""},
        {"a file the user changed becomes a folder", file_data, to_folder,
         [](const fs::path& root) {
             test_support::write_tree(root, {{"data", "the user's"}});
         },
         refused},
        {"a folder with a file of the user's becomes a file", folder_data, to_file,
         [](const fs::path& root) {
             test_support::write_tree(root, {{"data/sub/mine.txt", "the user's"}});
         },
         refused},
        {"a folder with a changed file becomes a file", folder_data, to_file,
         [](const fs::path& root) {
             test_support::write_tree(root, {{"data/a.txt", "changed"}});
         },
         refused},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        install_archive(dir, release_archive(c.installed), "1.1");
        if (c.meanwhile) c.meanwhile(dir.path());
        const FileTree before = test_support::installed_tree(dir.path());
        std::string failure;
        try {
            install_archive(dir, release_archive(c.release), "1.2");
        } catch (const base::Failure& f) {
            failure = f.message();
            EXPECT_EQ(f.kind(), base::FailureKind::installation_refused) << c.name;
        }
        EXPECT_EQ(failure, c.failure) << c.name;
        FileTree expected = c.release;
        if (expected.count("data/new.txt") != 0) expected["data/"] = "";
        EXPECT_EQ(test_support::installed_tree(dir.path()), c.failure.empty() ? expected : before) << c.name;
    }
    // Every fault of the commit, and the undo after it, leaves one release or the other.
    for (const auto& [from, to] : {std::pair{file_data, to_folder}, std::pair{folder_data, to_file}}) {
        test_support::TempDir probe;
        install_archive(probe, release_archive(from), "1.1");
        test_support::FaultyFileSystem counting;
        install_archive(probe, release_archive(to), "1.2", counting);
        for (int n = 1; n <= counting.operations(); ++n) {
            test_support::TempDir dir;
            install_archive(dir, release_archive(from), "1.1");
            const FileTree old_tree = test_support::installed_tree(dir.path());
            test_support::FaultyFileSystem crashing(test_support::FaultyFileSystem::Mode::crash, n);
            try {
                install_archive(dir, release_archive(to), "1.2", crashing);
            } catch (const test_support::Crash&) {
            }
            Installation next(test_support::installation_directory(dir));
            next.lock();
            next.recover();
            const FileTree tree = test_support::installed_tree(dir.path());
            FileTree new_tree = to;
            if (new_tree.count("data/new.txt") != 0) new_tree["data/"] = "";
            EXPECT_TRUE(tree == old_tree || tree == new_tree) << "crashed at " << n;
        }
    }
}

// A dropped file that another program holds (a rename refused for a moment, and then for good):
// it stays, the commit goes on, and the new record lists it as still to remove, so that the next
// update removes it on the same terms.
TEST(Removal, ADroppedFileInUseStaysAndGoesAtTheNextUpdate) {
    test_support::TempDir dir;
    install_archive(dir, release_archive({{"kolbrin.exe", "1"}, {"old.dll", "held"}, {"other.dll", "o"}}),
                    "1.1");
    const std::string held = test_support::utf8(dir.path() / "old.dll");
    test_support::FaultyFileSystem holding(
        test_support::FaultyFileSystem::Mode::fail,
        [&](int, const std::string& op) { return op.starts_with("rename " + held + " "); });
    holding.transient = true;
    {
        Installation installation(test_support::installation_directory(dir), holding);
        installation.lock();
        test_support::prepare_archive(installation, release_archive({{"kolbrin.exe", "2"}}), "1.2");
        const auto committed = installation.commit();
        EXPECT_EQ(committed.in_use, std::vector<std::string>{"old.dll"});
        installation.clean_up();
    }
    EXPECT_EQ(test_support::installed_tree(dir.path()),
              (FileTree{{"kolbrin.exe", "2"}, {"old.dll", "held"}}));
    const auto record = parse_record(test_support::record_of(dir.path()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->gone, (std::vector<Record::File>{{"old.dll", 4, false, base::sha256("held")}}));
    EXPECT_EQ(record->files.size(), 1u);
    // Free at the next update, it goes; the record then has nothing left to remove.
    install_archive(dir, release_archive({{"kolbrin.exe", "3"}}), "1.3");
    EXPECT_EQ(test_support::installed_tree(dir.path()), (FileTree{{"kolbrin.exe", "3"}}));
    EXPECT_TRUE(parse_record(test_support::record_of(dir.path()))->gone.empty());
}

// Names that differ in case only: where names are exact (Linux) a release that renames Foo.dll to
// foo.dll drops Foo.dll like any file; where they ignore case (Windows) it is the same file, never
// removed, and takes the release's spelling, as a folder does; an undone commit gives back every
// name exactly as it was.
TEST(Removal, NamesThatDifferOnlyInCase) {
    const FileTree old_release = {{"kolbrin.exe", "1"}, {"Foo.dll", "foo 1"}, {"Plugins/a.dll", "a 1"}};
    const FileTree new_release = {{"kolbrin.exe", "2"}, {"foo.dll", "foo 2"}, {"plugins/a.dll", "a 2"}};
    test_support::TempDir dir;
    install_archive(dir, release_archive(old_release), "1.1");
    install_archive(dir, release_archive(new_release), "1.2");
    EXPECT_EQ(
        test_support::installed_tree(dir.path()),
        (FileTree{{"kolbrin.exe", "2"}, {"foo.dll", "foo 2"}, {"plugins/", ""}, {"plugins/a.dll", "a 2"}}));

    test_support::TempDir undone;
    install_archive(undone, release_archive(old_release), "1.1");
    const FileTree before = test_support::installed_tree(undone.path());
    const std::string record = test_support::record_of(undone.path());
    // The last change of the commit fails: the record put in place.
    const std::string record_in_place =
        " " + test_support::utf8(undone.path() / ".kolbrin-update" / "installed");
    test_support::FaultyFileSystem failing(
        test_support::FaultyFileSystem::Mode::fail, [&](int, const std::string& op) {
            return op.starts_with("rename ") && op.ends_with(record_in_place) &&
                   op.find("new") != std::string::npos;
        });
    EXPECT_THROW(install_archive(undone, release_archive(new_release), "1.2", failing), CommitFailure);
    EXPECT_EQ(test_support::installed_tree(undone.path()), before);
    EXPECT_EQ(test_support::record_of(undone.path()), record);

    // A crash anywhere, a folder's rename half done among them: the next start leaves every name as
    // one release or the other has it.
    const FileTree after = test_support::installed_tree(dir.path());
    test_support::FaultyFileSystem counting;
    {
        test_support::TempDir probe;
        install_archive(probe, release_archive(old_release), "1.1");
        install_archive(probe, release_archive(new_release), "1.2", counting);
    }
    for (int n = 1; n <= counting.operations(); ++n) {
        test_support::TempDir crashed;
        install_archive(crashed, release_archive(old_release), "1.1");
        test_support::FaultyFileSystem crashing(test_support::FaultyFileSystem::Mode::crash, n);
        try {
            install_archive(crashed, release_archive(new_release), "1.2", crashing);
        } catch (const test_support::Crash&) {
        }
        Installation next(test_support::installation_directory(crashed));
        next.lock();
        next.recover();
        const FileTree tree = test_support::installed_tree(crashed.path());
        EXPECT_TRUE(tree == before || tree == after) << "crashed at " << n;
    }
}

// Every file operation of an update that drops files and replaces the record, failed, crashed,
// and crashed with what was not synced lost: the next start leaves the old tree with the old
// record or the new tree with the new record, nothing between.
TEST(Removal, EveryFaultLeavesOneReleaseWithItsRecord) {
    const FileTree a = {{"kolbrin.exe", "program 1"}, {"old.txt", "dropped"}, {"plugins/a.dll", "plugin"}};
    const FileTree b = {{"kolbrin.exe", "program 2"}, {"new.txt", "added"}};
    const std::string archive_a = release_archive(a), archive_b = release_archive(b);
    const auto installed_a = [&](test_support::TempDir& dir) {
        install_archive(dir, archive_a, "1.4");
        return std::pair{test_support::installed_tree(dir.path()), test_support::record_of(dir.path())};
    };
    FileTree old_tree, new_tree;
    std::string old_record, new_record;
    int total = 0;
    {
        test_support::TempDir dir;
        std::tie(old_tree, old_record) = installed_a(dir);
        test_support::FaultyFileSystem counting;
        install_archive(dir, archive_b, "1.5", counting);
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
                    install_archive(dir, archive_b, "1.5", faulty);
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
