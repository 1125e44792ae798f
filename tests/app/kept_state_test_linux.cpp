// Linux only: what the updater keeps from one run to the next, against what may be planted in its
// names: a named pipe never blocks the run (an open of one waits for a writer), and counts as none
// (kept files) or as a log that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

#include "app/updatemain.hpp"
#include "support/denied_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/scripted_server.hpp"
#include "support/test_signer.hpp"
#include "support/updater_run.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::response;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;

TEST(KeptStateLinux, ANamedPipeInAnyOfTheUpdatersNamesNeverBlocksTheRun) {
    for (const char* name : {"update.log", ".kolbrin-update/statement", ".kolbrin-update/identifier",
                             ".kolbrin-update/undone", ".kolbrin-update/identifier.new"}) {
        UpdaterRun run;
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program"}});
        fs::create_directories(run.dir.path() / ".kolbrin-update");
        ASSERT_EQ(::mkfifo((run.dir.path() / name).c_str(), 0644), 0) << name;
        run.system.statements = StatementTrust{{test_support::publisher().public_key()}, false};
        const update::Seconds now = update::utc_now();
        // Half the installations: the identifier is asked for.
        const std::string statement = test_support::publisher().signed_statement(
            "KOLBRIN-RELEASE 1\nversion 1.4\nsequence 3\nissued " + update::format_utc_time(now - 60) +
            "\nexpires " + update::format_utc_time(now + 86400) + "\nrollout 50\n");
        ScriptedServer server({{Step::receive(), Step::send(response("1.4")), Step::receive(),
                                Step::send(response(statement))}});
        run.go("1.4", server.host());
        // A statement that cannot be read as a file refuses; whatever else the pipe stands for
        // counts as none.
        EXPECT_EQ(run.frontend.events.back(),
                  std::string(name) == ".kolbrin-update/statement"
                      ? "error Die zuletzt angenommene Versionsangabe in " + run.directory() +
                            ".kolbrin-update kann nicht gelesen oder geschrieben werden."
                      : "close (status Keine neue Version (0))")
            << name;
    }
}

// The user's state is the user's alone (folders 0700, files 0600, an older updater's 0755
// narrowed); from "kolbrin" down a link or another's folder is refused, and above it a folder
// others may write; a refusal is logged and the run goes on without kept state, writing nothing
// there.
TEST(KeptStateLinux, TheUsersFolderIsTheUsersAloneAndNothingLeadsItElsewhere) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& home, const fs::path& kolbrin, const fs::path& own)> lay_out;
        std::string refusal; // empty: used
    };
    const fs::path elsewhere =
        fs::temp_directory_path() / ("kolbrin-elsewhere-" + std::to_string(::getpid()));
    const Case cases[] = {
        {"none yet", [](const fs::path&, const fs::path&, const fs::path&) {}, ""},
        {"an older updater's, open to all",
         [](const fs::path&, const fs::path& kolbrin, const fs::path&) {
             fs::create_directories(kolbrin);
             fs::permissions(kolbrin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
         },
         ""},
        {"a link in kolbrin's place",
         [&](const fs::path& home, const fs::path& kolbrin, const fs::path&) {
             fs::create_directories(elsewhere);
             fs::create_directories(home / "state");
             fs::create_directory_symlink(elsewhere, kolbrin);
         },
         "ist ein Verweis"},
        {"a link in the installation's place",
         [&](const fs::path&, const fs::path& kolbrin, const fs::path& own) {
             fs::create_directories(elsewhere);
             fs::create_directories(kolbrin);
             fs::create_directory_symlink(elsewhere, own);
         },
         "ist ein Verweis"},
        {"another's folder",
         [](const fs::path&, const fs::path&, const fs::path& own) {
             fs::create_directories(own);
             ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
         },
         "gehört einem anderen Benutzer"},
        {"a folder above that all may write",
         [](const fs::path& home, const fs::path&, const fs::path&) {
             fs::create_directories(home / "state");
             fs::permissions(home / "state", fs::perms::all);
         },
         "dürfen auch andere beschreiben"},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        fs::remove_all(elsewhere, ignored);
        UpdaterRun run;
        test_support::DeniedFileSystem denied;
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program"}});
        const std::string root = run.directory();
        denied.no_new_file.insert(root.substr(0, root.size() - 1));
        run.file_system = &denied;
        const fs::path kolbrin = fs::u8path(run.user_shared()), own = fs::u8path(run.user_state());
        c.lay_out(run.home(), kolbrin, own);
        run.system.statements = StatementTrust{{test_support::publisher().public_key()}, false};
        const update::Seconds now = update::utc_now();
        const std::string statement = test_support::publisher().signed_statement(
            "KOLBRIN-RELEASE 1\nversion 1.4\nsequence 3\nissued " + update::format_utc_time(now - 60) +
            "\nexpires " + update::format_utc_time(now + 86400) + "\nrollout 100\n");
        ScriptedServer server({{Step::receive(), Step::send(response("1.4")), Step::receive(),
                                Step::send(response(statement))}});
        run.go("1.4", server.host());
        EXPECT_EQ(run.frontend.events.back(), "close (status Keine neue Version (0))") << c.name;
        const std::string log = test_support::read_file(run.dir.path() / "update.log");
        const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
        if (c.refusal.empty()) {
            EXPECT_EQ(mode(kolbrin), fs::perms::owner_all) << c.name;
            EXPECT_EQ(mode(own), fs::perms::owner_all) << c.name;
            EXPECT_EQ(mode(own / "statement"), fs::perms::owner_read | fs::perms::owner_write) << c.name;
            continue;
        }
        EXPECT_NE(log.find(c.refusal), std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(log.find("wird nicht verwendet"), std::string::npos) << c.name << "\n" << log;
        EXPECT_FALSE(fs::exists(own / "statement")) << c.name;
        EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere)) << c.name;
    }
    std::error_code ignored;
    fs::remove_all(elsewhere, ignored);
}

} // namespace
} // namespace kolbrin::app
