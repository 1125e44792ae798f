// What a start finds that an earlier run left: journals that lead out of the installation or do
// not parse, and runs killed at any point. Whatever it finds, the installation ends as one version
// or stays as it was, nothing outside it changes, and Kolbrin runs afterwards.
#include <gtest/gtest.h>

#include <optional>

#include "install/installation.hpp"
#include "support/faulty_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/platform.hpp"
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

const FileTree old_tree = {{"kolbrin.exe", "old program"}, {"data/", ""}, {"data/readme.txt", "Version 1.4"}};
const FileTree new_tree = {{"kolbrin.exe", "new program"},
                           {"data/", ""},
                           {"data/readme.txt", "Version 1.5"},
                           {"docs/", ""},
                           {"docs/new.txt", "added"}};
const std::string archive =
    publisher().signed_archive(test_support::build_zip({{.name = "kolbrin.exe", .data = "new program"},
                                                        {.name = "data/readme.txt", .data = "Version 1.5"},
                                                        {.name = "docs/new.txt", .data = "added"}}),
                               "1.5");

FileTree operator+(FileTree a, const FileTree& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// A start at which the server offers nothing new.
void start_without_update(UpdaterRun& run) {
    ScriptedServer server({{Step::receive(), Step::send(response("1.4"))}});
    run.go("1.4", server.host());
}

// A start that offers 1.5, both dialogs answered OK.
void start_with_update(UpdaterRun& run) {
    ScriptedServer server(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
    run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
    run.go("1.4", server.host());
}

std::string read_log(const UpdaterRun& run) {
    return test_support::read_file(run.dir.path() / "update.log");
}

// A staging area as a dead updater leaves it: the journal, staged files and backups.
void plant_staging_area(const fs::path& installation, const std::string& journal, const FileTree& staged,
                        const FileTree& backups) {
    const fs::path txn = installation / ".kolbrin-update" / "txn";
    fs::create_directories(txn / "new");
    fs::create_directories(txn / "old");
    test_support::write_tree(txn / "new", staged);
    test_support::write_tree(txn / "old", backups);
    test_support::write_tree(txn, {{"journal", journal}});
}

// Each line of a journal's rows names a place outside the installation: OUT is the outside
// folder as a path relative to the installation, ABS its full path.
std::string with_places(std::string lines, const std::string& out, const std::string& abs) {
    for (auto [mark, place] : {std::pair{std::string("OUT"), out}, std::pair{std::string("ABS"), abs}})
        for (std::size_t at = lines.find(mark); at != std::string::npos;
             at = lines.find(mark, at + place.size()))
            lines.replace(at, mark.size(), place);
    return lines;
}

TEST(Recovery, AJournalLeadingOutOfTheInstallationIsNeverFollowed) {
    struct Case {
        const char* name;
        std::string journal_lines; // between the header and "end"
        FileTree backups;
        bool needs_link = false;
        std::string reason = "Zeile 2: ungültiger Pfad"; // in the log
    };
    const std::string out = "ein Pfad führt aus der Installation hinaus";
    const Case cases[] = {
        {"up and out", "file 0 OUT/victim1.txt\nfile 1 OUT/victim2.txt\n", {{"1", "staged bytes"}}},
        {"a dot-dot inside", "file 0 data/../OUT/victim1.txt\n", {}},
        {"absolute", "file 0 ABS/victim1.txt\n", {}},
        {"a drive", "file 0 C:/victim1.txt\n", {}},
        {"a backslash", "file 0 data\\..\\..\\victim1.txt\n", {}},
        {"an empty component", "file 0 data//victim1.txt\n", {}},
        {"the updater's own folder", "file 0 .KOLBRIN-UPDATE/lock\n", {{"0", "x"}}},
        {"a folder out", "directory OUT/empty\n", {}},
        {"through a link",
         "file 0 link/victim1.txt\nfile 1 link/victim2.txt\n",
         {{"1", "staged bytes"}},
         true,
         out},
        {"a folder through a link", "directory link/empty\n", {}, true, out},
    };
    for (const Case& c : cases) {
        UpdaterRun run;
        test_support::TempDir outside;
        const fs::path installation = run.dir.path();
        test_support::write_tree(outside.path(),
                                 {{"victim1.txt", "one"}, {"victim2.txt", "two"}, {"empty/", ""}});
        test_support::write_tree(installation, old_tree);
        std::optional<test_support::FolderLink> link;
        if (c.needs_link && !link.emplace(outside.path(), installation / "link").made()) {
            std::printf("%s: no folder link here, row skipped\n", c.name);
            continue;
        }
        const FileTree outside_before = test_support::read_tree(outside.path());
        const FileTree installed_before = test_support::installed_tree(installation);
        const std::string lines =
            with_places(c.journal_lines, "../" + test_support::utf8(outside.path().filename()),
                        test_support::utf8(outside.path()));
        plant_staging_area(installation, "KOLBRIN-UPDATE-JOURNAL 1\n" + lines + "end\n",
                           {{"0", "staged bytes"}}, c.backups);

        start_without_update(run);
        EXPECT_EQ(test_support::read_tree(outside.path()), outside_before) << c.name;
        EXPECT_TRUE(run.stopped.empty()) << c.name << ": Kolbrin was stopped for a journal nobody can follow";
        EXPECT_TRUE(run.system.running()) << c.name;
        EXPECT_FALSE(fs::exists(installation / ".kolbrin-update" / "txn")) << c.name;
        const std::string log = read_log(run);
        EXPECT_NE(log.find("Das Protokoll eines unterbrochenen Updates ist unlesbar (" + c.reason + ")"),
                  std::string::npos)
            << c.name << "\n"
            << log;
        // A staging area holding backups is set aside, named in the log; one without goes.
        const fs::path aside = installation / ".kolbrin-update" / "txn-set-aside";
        EXPECT_EQ(fs::exists(aside), !c.backups.empty()) << c.name;
        if (!c.backups.empty()) {
            EXPECT_NE(log.find(test_support::utf8(aside)), std::string::npos) << log;
            fs::remove_all(aside);
        }
        EXPECT_EQ(test_support::installed_tree(installation), installed_before) << c.name;
        EXPECT_EQ(run.frontend.events.back(), "close (status Keine neue Version (0))") << c.name;
    }
}

TEST(Recovery, ACutOrZeroedJournalLeavesOneVersionAndTheNextUpdateInstalls) {
    // The journal as the commit puts it in place, cut at every length or overwritten by zeros, as
    // a power cut can leave it before anything was moved.
    std::string journal;
    {
        UpdaterRun probe;
        test_support::write_tree(probe.dir.path(), old_tree);
        install::Installation installation(probe.directory());
        installation.lock();
        test_support::prepare_archive(installation, archive);
        journal = test_support::read_file(probe.dir.path() / ".kolbrin-update" / "txn" / "journal.new");
    }
    ASSERT_GT(journal.size(), 40u);
    std::vector<std::string> damaged;
    for (std::size_t n = 0; n < journal.size(); ++n)
        damaged.push_back(journal.substr(0, n));
    damaged.push_back(std::string(journal.size(), '\0'));
    for (const std::string& text : damaged) {
        UpdaterRun run;
        test_support::write_tree(run.dir.path(), old_tree);
        plant_staging_area(run.dir.path(), text, {{"0", "new program"}, {"1", "Version 1.5"}, {"2", "added"}},
                           {});
        start_without_update(run);
        EXPECT_EQ(test_support::installed_tree(run.dir.path()), old_tree) << text.size();
        EXPECT_TRUE(run.system.running()) << text.size();
        EXPECT_TRUE(run.stopped.empty()) << text.size();
        start_with_update(run);
        EXPECT_EQ(test_support::installed_tree(run.dir.path()), new_tree) << text.size();
        EXPECT_TRUE(run.system.running()) << text.size();
    }
}

// A journal or a record of 4 GiB (a sparse file: nothing of it is written) is read no further
// than any journal or record could be long: the journal counts as unreadable, the record as none
// to go by, and the update goes through.
TEST(Recovery, AnOversizedJournalOrRecordIsUnreadableNotFatal) {
    constexpr std::uintmax_t huge = std::uintmax_t{4} << 30;
    {
        UpdaterRun run;
        test_support::write_tree(run.dir.path(), old_tree);
        plant_staging_area(run.dir.path(), "KOLBRIN-UPDATE-JOURNAL 2\n", {{"0", "new program"}}, {});
        fs::resize_file(run.dir.path() / ".kolbrin-update" / "txn" / "journal", huge);
        start_with_update(run);
        EXPECT_EQ(test_support::installed_tree(run.dir.path()), new_tree);
        EXPECT_NE(read_log(run).find("Das Protokoll eines unterbrochenen Updates ist unlesbar"),
                  std::string::npos)
            << read_log(run);
        EXPECT_TRUE(run.system.running());
    }
    {
        UpdaterRun run;
        test_support::write_tree(run.dir.path(), old_tree + FileTree{{"dropped.txt", "old"}});
        test_support::write_tree(run.dir.path(),
                                 {{".kolbrin-update/installed", "KOLBRIN-UPDATE-RECORD 1\n"}});
        fs::resize_file(run.dir.path() / ".kolbrin-update" / "installed", huge);
        start_with_update(run);
        EXPECT_EQ(test_support::installed_tree(run.dir.path()),
                  (new_tree + FileTree{{"dropped.txt", "old"}}));
        // The log says why: the record is larger than any record is.
        const std::string log = read_log(run);
        const std::size_t unreadable = log.find("Der Eintrag der installierten Version ist unlesbar (");
        EXPECT_NE(unreadable, std::string::npos) << log;
        EXPECT_NE(log.find("kann nicht gelesen werden", unreadable), std::string::npos) << log;
        EXPECT_NE(log.find("): es wird nichts entfernt", unreadable), std::string::npos) << log;
        EXPECT_LT(fs::file_size(run.dir.path() / ".kolbrin-update" / "installed"), 4096u); // the new record
    }
}

TEST(Recovery, AStagingAreaThatCannotBeRemovedNeverBlocksTheNextUpdate) {
    // A backup the system will not let go (a read-only file on Windows once was one).
    class Stubborn : public install::FileSystemWrapper {
    public:
        Stubborn() : FileSystemWrapper(install::system_file_system()) {}
        void remove_file(const std::string& path) override {
            if (fs::u8path(path).filename() == "stuck")
                throw install::SystemFailure("Zugriff verweigert", 5, false);
            FileSystemWrapper::remove_file(path);
        }
    } stubborn;
    UpdaterRun run;
    test_support::write_tree(run.dir.path(), old_tree);
    test_support::write_tree(run.dir.path() / ".kolbrin-update" / "txn",
                             {{"old/stuck", "a backup"}, {"new/", ""}});
    run.file_system = &stubborn;
    start_with_update(run);
    EXPECT_EQ(test_support::installed_tree(run.dir.path()),
              (FileTree{{".kolbrin-update/txn-set-aside/", ""},
                        {".kolbrin-update/txn-set-aside/old/", ""},
                        {".kolbrin-update/txn-set-aside/old/stuck", "a backup"}}) +
                  new_tree);
    EXPECT_TRUE(run.system.running());
}

// Kills, and power cuts, at every file operation of a whole update: the next start leaves one
// version, Kolbrin running (after a kill; a power cut stops every program anyway), and no
// staging area.
TEST(Recovery, AfterACrashAnywhereTheNextStartLeavesOneVersionAndKolbrinRunning) {
    int total = 0;
    {
        UpdaterRun run;
        test_support::write_tree(run.dir.path(), old_tree);
        test_support::FaultyFileSystem counting;
        run.file_system = &counting;
        start_with_update(run);
        ASSERT_EQ(test_support::installed_tree(run.dir.path()), new_tree);
        total = counting.operations();
    }
    ASSERT_GT(total, 20);
    for (bool power_loss : {false, true}) {
        bool saw_old = false, saw_new = false, saw_stopped = false;
        for (int n = 1; n <= total; ++n) {
            UpdaterRun run;
            test_support::write_tree(run.dir.path(), old_tree);
            test_support::FaultyFileSystem crashing(test_support::FaultyFileSystem::Mode::crash, n);
            run.file_system = &crashing;
            try {
                start_with_update(run);
            } catch (const test_support::Crash&) {
            }
            ASSERT_TRUE(crashing.crashed()) << n;
            if (power_loss) crashing.lose_unsynced();
            saw_stopped = saw_stopped || !run.system.running();
            run.file_system = &install::system_file_system();
            run.frontend = {};
            if (power_loss) run.system.end_all(); // the machine starts again
            start_without_update(run);
            const FileTree now = test_support::installed_tree(run.dir.path());
            EXPECT_TRUE(now == old_tree || now == new_tree)
                << (power_loss ? "power cut" : "killed") << " at " << n;
            if (!power_loss) {
                EXPECT_TRUE(run.system.running()) << "killed at " << n;
            }
            EXPECT_FALSE(fs::exists(run.dir.path() / ".kolbrin-update" / "txn")) << n;
            saw_old = saw_old || now == old_tree;
            saw_new = saw_new || now == new_tree;
        }
        // The walk reached both sides of the commit point, and the stop between them.
        EXPECT_TRUE(saw_old && saw_new && saw_stopped) << power_loss;
    }
}

} // namespace
} // namespace kolbrin::app
