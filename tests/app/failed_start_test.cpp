// A new release that does not start, at the edges of its undo: a file that cannot go back keeps the
// journal and every backup for the next start, with no Kolbrin started on the mixed files; what
// still runs of the failed release is stopped before its files move; and the versions undone are
// those of the installation and the user's folder together, compared as numbers.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/updatemain.hpp"
#include "support/denied_file_system.hpp"
#include "support/faulty_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/scripted_server.hpp"
#include "support/test_signer.hpp"
#include "support/updater_run.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::publisher;
using test_support::response;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;

const std::string old_release = test_support::release_archive(
    {{"kolbrin.exe", "old program"}, {"data/lib.dll", "library 1.4"}, {"version.txt", "1.4"}});
const std::string new_release = publisher().signed_archive(
    test_support::release_archive(
        {{"kolbrin.exe", "new program"}, {"data/lib.dll", "library 1.5"}, {"version.txt", "1.5"}}),
    "1.5");

ScriptedServer offering_1_5() {
    return ScriptedServer(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(new_release))}});
}

std::string log_of(const UpdaterRun& run) {
    return test_support::read_file(run.dir.path() / "update.log");
}

// Another program holds the new data/lib.dll (read sharing only): the undo cannot move it back,
// however often it tries. It says so, starts no Kolbrin on the mixed files, and leaves the journal
// and every backup; the next start completes the undo before anything else, and 1.5 is not
// offered again.
TEST(FailedStart, AnUndoThatCannotFinishLeavesItsJournalForTheNextStart) {
    UpdaterRun run;
    test_support::install_archive(run.dir, old_release, "1.4");
    const test_support::FileTree old_tree = test_support::installed_tree(run.dir.path());
    const std::string held = run.directory() + "data" + install::separator() + "lib.dll";
    // Moving the new file back into the staging area fails as a sharing violation does.
    test_support::FaultyFileSystem holding(
        test_support::FaultyFileSystem::Mode::fail, [&](int, const std::string& op) {
            return op.starts_with("rename " + held + " ") &&
                   op.find("txn" + std::string(1, install::separator()) + "new") != std::string::npos;
        });
    holding.transient = true;
    run.file_system = &holding;
    auto server = offering_1_5();
    run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
    run.system.next_start_ends =
        test_support::RecordingSystem::Ending{std::chrono::milliseconds(300), {false, 1}};
    run.go("1.4", server.host());
    const auto& e = run.frontend.events;
    EXPECT_NE(
        std::find(e.begin(), e.end(),
                  "message Kolbrin! 1.5 ließ sich nicht starten und konnte nicht ganz zurückgenommen werden. "
                  "Die bisherige Version 1.4 wird beim nächsten Start von Kolbrin! oder update.exe "
                  "wiederhergestellt."),
        e.end())
        << log_of(run);
    EXPECT_GE(holding.pauses.size(), 19u); // tried again, as the commit does, before it gave up
    EXPECT_EQ(run.started.size(), 1u);     // the new release only: nothing on the mixed files
    EXPECT_EQ(test_support::read_file(run.dir.path() / "data/lib.dll"), "library 1.5");
    const fs::path txn = run.dir.path() / ".kolbrin-update" / "txn";
    EXPECT_TRUE(fs::exists(txn / "journal"));
    EXPECT_FALSE(fs::exists(txn / "committed"));
    // The backup of 1.4's library is still there, among the others.
    bool library_kept = false;
    for (const auto& entry : fs::directory_iterator(txn / "old"))
        library_kept = library_kept || test_support::read_file(entry.path()) == "library 1.4";
    EXPECT_TRUE(library_kept);

    // The next start, the file free again: the undo is completed first, Kolbrin started, and 1.5
    // offered no more.
    run.file_system = &install::system_file_system();
    run.frontend = {};
    run.started.clear();
    run.system.end_all();
    ScriptedServer next({{Step::receive(), Step::send(response("1.5"))}});
    run.go("1.5", next.host());
    EXPECT_EQ(test_support::installed_tree(run.dir.path()), old_tree) << log_of(run);
    EXPECT_FALSE(fs::exists(txn));
    EXPECT_EQ(run.started.size(), 1u);
    EXPECT_EQ(run.frontend.events.back(), "close (status Keine neue Version (0))");
}

// The new Kolbrin ends with 1 but leaves a helper of its own running (a child it forked): the helper
// is asked to close and, where it does not within the late start's wait, stopped; then the undo,
// then the previous Kolbrin, started once.
TEST(FailedStart, WhatStillRunsOfTheFailedReleaseIsStoppedBeforeTheUndo) {
    for (const bool helper_closes : {false, true}) {
        UpdaterRun run;
        test_support::install_archive(run.dir, old_release, "1.4");
        const test_support::FileTree old_tree = test_support::installed_tree(run.dir.path());
        run.system.on_start = [&, started = 0](test_support::RecordingSystem& s) mutable {
            if (++started != 1) return; // only the new release's Kolbrin starts a helper
            test_support::FakeKolbrin helper{.id = 6000};
            helper.ends_after = helper_closes ? std::optional(std::chrono::milliseconds(200)) : std::nullopt;
            s.kolbrins.push_back(helper);
        };
        std::optional<std::chrono::steady_clock::duration> stopped_after;
        run.system.after_stop = [&](test_support::RecordingSystem& s) {
            if (s.started.size() != 1 || stopped_after) return;
            stopped_after = s.clock() - s.requests_to_close.back();
        };
        auto server = offering_1_5();
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.system.next_start_ends =
            test_support::RecordingSystem::Ending{std::chrono::milliseconds(300), {false, 1}};
        run.go("1.4", server.host());
        EXPECT_EQ(test_support::installed_tree(run.dir.path()), old_tree) << helper_closes;
        EXPECT_EQ(run.started.size(), 2u) << helper_closes << "\n" << log_of(run);
        EXPECT_EQ(run.system.running_count(), 1) << helper_closes; // the previous Kolbrin alone
        EXPECT_NE(std::find(run.frontend.events.begin(), run.frontend.events.end(),
                            "message Kolbrin! 1.5 ließ sich nicht starten. Die bisherige Version 1.4 ist "
                            "wiederhergestellt."),
                  run.frontend.events.end())
            << helper_closes;
        if (helper_closes) {
            EXPECT_FALSE(stopped_after) << log_of(run);
        } else {
            ASSERT_TRUE(stopped_after) << log_of(run);
            EXPECT_GE(*stopped_after, late_close_wait);
            EXPECT_NE(log_of(run).find("(Prozess 6000) gehört zur Version, die sich nicht starten ließ"),
                      std::string::npos)
                << log_of(run);
        }
    }
}

// A version undone is not offered again whether the installation's own list names it (read also by
// a user who may not write there, another user, a new profile) or the user's, and by its value:
// "1.50" is the undone "1.5". A higher one is offered.
TEST(FailedStart, TheUndoneVersionsAreTheInstallationsAndTheUsersByValue) {
    struct Case {
        const char* name;
        bool writable;
        std::string installation_list, user_list, newest;
        bool offered;
    };
    const Case cases[] = {
        {"the installation's list, read by a user who may not write it", false, "1.5\n", "", "1.5", false},
        {"the installation's list, as a number", true, "1.5\n", "", "1.50", false},
        {"the user's list", true, "", "1.3\n1.5\n", "1.5", false},
        {"the user's list, its installation read-only", false, "", "1.5\n", "1.5", false},
        {"a higher version", false, "1.5\n", "1.5\n", "1.6", true},
        {"a line that is no version", true, "beta\n", "", "1.5", true},
    };
    for (const Case& c : cases) {
        UpdaterRun run;
        test_support::DeniedFileSystem denied;
        test_support::install_archive(run.dir, old_release, "1.4");
        if (!c.installation_list.empty())
            test_support::write_tree(run.dir.path(), {{".kolbrin-update/undone", c.installation_list}});
        if (!c.user_list.empty()) {
            fs::create_directories(fs::u8path(run.user_state()));
            test_support::write_tree(fs::u8path(run.user_state()), {{"undone", c.user_list}});
        }
        if (!c.writable) { // the installation's folders take nothing of this user's, its lock neither
            const std::string root = run.directory();
            denied.no_new_file.insert(root.substr(0, root.size() - 1));
            denied.no_new_file.insert(root + ".kolbrin-update");
            run.file_system = &denied;
        }
        ScriptedServer server({{Step::receive(), Step::send(response(c.newest))}});
        run.go("1.4", server.host());
        const bool asked = std::any_of(run.frontend.events.begin(), run.frontend.events.end(),
                                       [](const std::string& e) { return e.starts_with("confirm"); });
        EXPECT_EQ(asked, c.offered) << c.name << "\n" << log_of(run);
    }
}

} // namespace
} // namespace kolbrin::app
