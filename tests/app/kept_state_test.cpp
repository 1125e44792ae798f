// What the updater keeps from one run to the next fails closed: a rollout share is taken only with
// an identifier that could be kept, a kept statement that cannot be read or whose successor cannot
// be written refuses, and only where there is no place for any state at all does a run go on as a
// first run. The user's state is kept per installation.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/updatemain.hpp"
#include "base/sha256.hpp"
#include "support/denied_file_system.hpp"
#include "support/faulty_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/scripted_server.hpp"
#include "support/test_signer.hpp"
#include "support/updater_run.hpp"
#include "update/release_check.hpp"
#include "update/release_statement.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::publisher;
using test_support::response;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;

std::string statement(unsigned sequence, unsigned rollout) {
    const update::Seconds now = update::utc_now();
    return publisher().signed_statement(
        "KOLBRIN-RELEASE 1\nversion 1.5\nsequence " + std::to_string(sequence) + "\nissued " +
        update::format_utc_time(now - 60) + "\nexpires " + update::format_utc_time(now + 86400) +
        "\nrollout " + std::to_string(rollout) + "\n");
}

// One check of an installation of 1.4 against a server offering 1.5 with `text` as its statement:
// whether the update was offered, and the last thing shown.
struct Check {
    bool offered;
    std::string last;
};
Check check(UpdaterRun& run, const std::string& text) {
    run.frontend = {};
    run.system.statements = StatementTrust{{publisher().public_key()}, false};
    ScriptedServer server(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(text))}});
    run.go("1.4", server.host());
    const auto& e = run.frontend.events;
    return {std::any_of(e.begin(), e.end(), [](const std::string& x) { return x.starts_with("confirm"); }),
            e.back()};
}

std::string log_of(const UpdaterRun& run) {
    return test_support::read_file(run.dir.path() / "update.log");
}

// A share between 0 and 100 % is taken only with an identifier kept for the next run: one that
// cannot be kept (its name a folder) would be drawn anew each run until it lands inside.
TEST(KeptState, AShareIsTakenOnlyWithAnIdentifierThatCanBeKept) {
    UpdaterRun run;
    test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program"}});
    fs::create_directories(run.dir.path() / ".kolbrin-update" / "identifier");
    const std::string half = statement(3, 50);
    for (int i = 0; i < 6; ++i) {
        const Check c = check(run, half);
        EXPECT_FALSE(c.offered) << i;
        EXPECT_EQ(c.last, "close (status Keine neue Version (0))") << i;
    }
    EXPECT_NE(log_of(run).find("Ohne vermerkte Kennung dieser Installation wird eine schrittweise verteilte "
                               "Version nicht angeboten"),
              std::string::npos)
        << log_of(run);
    // To all, the identifier is not needed.
    EXPECT_TRUE(check(run, statement(4, 100)).offered);
}

// A kept statement that exists but cannot be read (a folder in its name, a damaged text), and an
// accepted one whose sequence cannot be written, refuse through the error display: taken as none,
// a replayed older statement would pass.
TEST(KeptState, AKeptStatementThatCannotBeReadOrWrittenRefuses) {
    const auto refusal = [](const UpdaterRun& run) {
        const std::string root = run.directory();
        return "error Die zuletzt angenommene Versionsangabe in " + root +
               ".kolbrin-update kann nicht gelesen oder "
               "geschrieben werden.";
    };
    for (const bool folder : {true, false}) {
        UpdaterRun run;
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program"}});
        if (folder)
            fs::create_directories(run.dir.path() / ".kolbrin-update" / "statement");
        else
            test_support::write_tree(run.dir.path(), {{".kolbrin-update/statement", "sequence x\n"}});
        const Check c = check(run, statement(1, 100));
        EXPECT_FALSE(c.offered) << folder;
        EXPECT_EQ(c.last, refusal(run)) << folder;
    }
    UpdaterRun run;
    test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program"}});
    test_support::FaultyFileSystem unwritable(
        test_support::FaultyFileSystem::Mode::fail,
        [](int, const std::string& op) { return op.starts_with("rename ") && op.ends_with("statement"); });
    run.file_system = &unwritable;
    const Check c = check(run, statement(5, 100));
    EXPECT_FALSE(c.offered);
    EXPECT_EQ(c.last, refusal(run));
}

// Two installations of another's (root's, say), used by one user: each keeps its own state in the
// user's folder, so one's statement never makes the other's look old; the folders' names tell
// which is whose.
TEST(KeptState, EachInstallationHasAFolderOfItsOwnInTheUsersFolder) {
    test_support::TempDir home;
    UpdaterRun a, b;
    std::vector<test_support::DeniedFileSystem> denied(2);
    UpdaterRun* runs[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        UpdaterRun& run = *runs[i];
        run.user_home = home.path();
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program"}});
        const std::string root = run.directory();
        denied[i].no_new_file.insert(root.substr(0, root.size() - 1));
        run.file_system = &denied[i];
    }
    EXPECT_TRUE(check(a, statement(4, 100)).offered) << log_of(a);
    EXPECT_TRUE(check(b, statement(1, 100)).offered); // not older than A's: another installation's
    EXPECT_NE(a.user_state(), b.user_state());
    for (UpdaterRun* run : runs) {
        const fs::path own = fs::u8path(run->user_state());
        EXPECT_TRUE(fs::exists(own / "statement")) << own;
        const std::string name = own.filename().string();
        EXPECT_EQ(name.size(), run->dir.path().filename().string().substr(0, 32).size() + 13) << name;
    }
    // The flat statement of older updaters is passed over, logged.
    test_support::write_tree(fs::u8path(a.user_shared()), {{"statement", "sequence 99\nsha256 00\n"}});
    EXPECT_TRUE(check(a, statement(5, 100)).offered);
    const std::string log = log_of(a);
    EXPECT_NE(log.find("gilt für keine einzelne Installation und wird übergangen"), std::string::npos) << log;
}

// The name of an installation's state among the user's: its folder's name, reduced, and a hash of
// the path the system resolves, so that two spellings of one folder are one.
TEST(KeptState, TheNameOfAnInstallationsFolder) {
    const std::string hash = base::to_hex(base::sha256(std::string("/opt/kolbrin"))).substr(0, 12);
    EXPECT_EQ(user_state_name("/opt/Kolbrin 2!/", "/opt/kolbrin"), "Kolbrin2-" + hash);
    EXPECT_EQ(user_state_name("C:\\\\Program Files\\\\Kolbrin\\\\", "/opt/kolbrin"), "Kolbrin-" + hash);
    std::string long_folder(42, 'k');
    long_folder.front() = long_folder.back() = '/';
    EXPECT_EQ(user_state_name(long_folder, "/opt/kolbrin"), std::string(32, 'k') + "-" + hash);
    EXPECT_EQ(user_state_name("/opt/ümlaut_-x/", "/opt/kolbrin"), "mlaut_-x-" + hash);
    EXPECT_NE(user_state_name("/opt/kolbrin/", "/opt/kolbrin"),
              user_state_name("/opt/kolbrin/", "/srv/kolbrin"));
}

} // namespace
} // namespace kolbrin::app
