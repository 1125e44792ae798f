// Links planted in the updater's own names, each to a file or folder outside the installation:
// a start and a whole update later, nothing outside has changed, and the update installed.
#include <gtest/gtest.h>

#include "support/file_tree.hpp"
#include "support/scripted_server.hpp"
#include "support/updater_run.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::FileTree;
using test_support::publisher;
using test_support::response;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;

// Both test requests of a run depend on this: the server offers 1.5 and then sends these bytes. It
// holds kolbrin.exe so that the program's content shows whether the update was installed.
const std::string archive =
    publisher().signed_archive(test_support::build_zip({{.name = "kolbrin.exe", .data = "new program"},
                                                        {.name = "data/x.txt", .data = "1.5"}}),
                               "1.5");

TEST(RecoveryLinux, LinksInTheUpdatersOwnNamesAreNeverFollowed) {
    struct Case {
        const char* name;
        std::string link;                 // relative to the installation
        std::string target;               // relative to the outside folder
        // Creating a symbolic link does not create its parent folders, so rows that link below
        // .kolbrin-update lay that folder out here. Rows with a journal also use it to stage an
        // interrupted commit.
        FileTree installation_extra = {}; // laid out before the link
    };
    std::string long_log;
    // Adds whole lines until the text reaches at least 300 KiB, for the row that needs a log over
    // its size.
    for (int i = 0; long_log.size() < 300 * 1024; ++i)
        long_log += "earlier line " + std::to_string(i) + "\n";
    // The number 0 ties kolbrin.exe to new/0 and old/0 in the staging area, the names the rows
    // below plant.
    const std::string journal = "KOLBRIN-UPDATE-JOURNAL 1\nfile 0 kolbrin.exe\nend\n";
    const Case cases[] = {
        {"the updater's folder", ".kolbrin-update", "folder"},
        {"the staging area", ".kolbrin-update/txn", "folder", {{".kolbrin-update/", ""}}},
        {"the lock, to a missing file", ".kolbrin-update/lock", "missing.txt", {{".kolbrin-update/", ""}}},
        {"the stop record", ".kolbrin-update/stopping", "file.txt", {{".kolbrin-update/", ""}}},
        {"the log", "update.log", "file.txt"},
        {"the log's new file, the log over its size",
         "update.log.new",
         "file.txt",
         {{"update.log", long_log}}},
        {"the backups of an unfinished commit",
         ".kolbrin-update/txn/old",
         "folder",
         {{".kolbrin-update/txn/journal", journal}, {".kolbrin-update/txn/new/0", "new program"}}},
        {"the staged files of an unfinished commit",
         ".kolbrin-update/txn/new",
         "folder",
         {{".kolbrin-update/txn/journal", journal}, {".kolbrin-update/txn/old/", ""}}},
        {"the set-aside staging area",
         ".kolbrin-update/txn-set-aside",
         "folder",
         {{".kolbrin-update/txn/journal", "not a journal"}, {".kolbrin-update/txn/old/0", "old program"}}},
    };
    for (const Case& c : cases) {
        UpdaterRun run;
        test_support::TempDir outside;
        // The names match what the updater would touch through a followed link: folder/0 looks
        // like a staged file or backup, folder/journal like a journal, and folder/one/two.txt
        // would reveal a recursive removal.
        test_support::write_tree(outside.path(), {{"file.txt", "keep"},
                                                  {"folder/", ""},
                                                  {"folder/one/", ""},
                                                  {"folder/one/two.txt", "two levels deep"},
                                                  {"folder/0", "a name like a backup's"},
                                                  {"folder/journal", journal}});
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "old program"}});
        test_support::write_tree(run.dir.path(), c.installation_extra);
        // The target need not exist: the lock row's link dangles, and opening it for creation
        // through the link would make missing.txt outside.
        fs::create_symlink(outside.path() / c.target, run.dir.path() / c.link);
        // Taken after the link is planted and before the updater starts, so any difference later
        // comes from the run.
        const FileTree before = test_support::read_tree(outside.path());

        // One connection carries two exchanges, first the version and then the archive, matching
        // the two OK answers below.
        ScriptedServer server(
            {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.go("1.4", server.host());

        EXPECT_EQ(test_support::read_tree(outside.path()), before) << c.name;
        EXPECT_FALSE(fs::exists(outside.path() / "missing.txt")) << c.name;
        EXPECT_EQ(test_support::read_file(run.dir.path() / "kolbrin.exe"), "new program") << c.name;
        EXPECT_TRUE(run.system.running()) << c.name;
        // is_symlink looks at the entry itself and not at its target, so a link left in place of
        // the updater's folder, as the first row plants it, would fail here.
        EXPECT_FALSE(fs::is_symlink(run.dir.path() / ".kolbrin-update")) << c.name;
    }
}

} // namespace
} // namespace kolbrin::app
