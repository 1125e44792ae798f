// An installation this user may not write: the check runs all the same, without the lock, its
// state kept in the user's own folder; an accepted update ends with what the user can do, nothing
// stopped; a right missing deeper in the installation refuses the update in the preparation.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/updatemain.hpp"
#include "support/denied_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/scripted_server.hpp"
#include "support/test_signer.hpp"
#include "support/updater_run.hpp"
#include "support/zip_builder.hpp"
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

const std::string archive =
    publisher().signed_archive(test_support::build_zip({{.name = "kolbrin.exe", .data = "new program"},
                                                        {.name = "bin/lib.dll", .data = "new"}}),
                               "1.5");

// A run over an installation of 1.4 whose own folder this user may not make.
struct ReadOnlyRun {
    UpdaterRun run;
    test_support::DeniedFileSystem files;
    std::unique_ptr<ScriptedServer> server;
    ReadOnlyRun() {
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "old program"}});
        const std::string root = run.directory();
        files.no_new_file.insert(root.substr(0, root.size() - 1));
        run.file_system = &files;
    }
    void go(const std::string& newest, const std::string& statement = "") {
        test_support::Script script = {Step::receive(), Step::send(response(newest))};
        if (!statement.empty())
            script.insert(script.end(), {Step::receive(), Step::send(response(statement))});
        server = std::make_unique<ScriptedServer>(std::vector<test_support::Script>{script});
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.go("1.4", server->host());
    }
    std::string log() const { return test_support::read_file(run.dir.path() / "update.log"); }
};

TEST(WriteAccess, TheCheckNeedsNoRights) {
    ReadOnlyRun r;
    r.go("1.4");
    EXPECT_EQ(r.run.frontend.events,
              (std::vector<std::string>{
                  "sleep 1000", "shown", "show Suche nach neuer Version", "show Keine neue Version (3)",
                  "sleep 1000", "show Keine neue Version (2)", "sleep 1000", "show Keine neue Version (1)",
                  "sleep 1000", "close (status Keine neue Version (0))"}));
    EXPECT_FALSE(fs::exists(r.run.dir.path() / ".kolbrin-update"));
    EXPECT_NE(r.log().find("Keine Schreibrechte in der Installation ("), std::string::npos) << r.log();
    EXPECT_NE(r.log().find("ohne Sperre und ohne Wiederherstellung"), std::string::npos) << r.log();
}

// What the user is told depends on whose the folder is: an installation of another's, or only the
// updater's folder of another's (an update run with that one's rights made it) in the user's own.
TEST(WriteAccess, AnAcceptedUpdateSaysWhatTheUserCanDoAndStopsNothing) {
    for (const bool users_own : {false, true}) {
        ReadOnlyRun r;
        const std::string root = r.run.directory();
        const std::string folder = root.substr(0, root.size() - 1);
        if (users_own) { // the installation takes the user's files; its .kolbrin-update does not
            fs::create_directories(r.run.dir.path() / ".kolbrin-update");
            r.files.no_new_file = {root + ".kolbrin-update"};
        }
        r.go("1.5");
        const auto& events = r.run.frontend.events;
        const std::string message =
            users_own
                ? "message Der Ordner " + root +
                      ".kolbrin-update gehört einem anderen Benutzer (einem Update "
                      "mit dessen Rechten). Bitte aktualisieren Sie Kolbrin! mit "
                      "dessen Rechten oder entfernen Sie den Ordner."
                : "message Kolbrin! ist in einem Ordner installiert, in den Sie nicht schreiben dürfen (" +
                      folder + "). Bitte aktualisieren Sie es mit den Rechten seines Besitzers.";
        ASSERT_NE(std::find(events.begin(), events.end(), message), events.end()) << events.back();
        EXPECT_EQ(events.back(), "close (status Schließe Anwendung (0))");
        EXPECT_EQ(r.server->requests().size(), 1u); // nothing downloaded
        EXPECT_TRUE(r.run.stopped.empty());
        EXPECT_TRUE(r.run.system.running());
        EXPECT_EQ(test_support::read_file(r.run.dir.path() / "kolbrin.exe"), "old program");
        EXPECT_FALSE(fs::exists(r.run.dir.path() / install::probe_file_name)); // the probe went again
    }
}

// What the run keeps (the statement accepted, the rollout identifier) goes to the user's folder,
// made on first use.
TEST(WriteAccess, TheStateGoesToTheUsersOwnFolder) {
    ReadOnlyRun r;
    r.run.system.statements = StatementTrust{{publisher().public_key()}, false};
    const update::Seconds now = update::utc_now();
    const std::string statement = publisher().signed_statement(
        "KOLBRIN-RELEASE 1\nversion 1.5\nsequence 3\nissued " + update::format_utc_time(now - 60) +
        "\nexpires " + update::format_utc_time(now + 86400) + "\nrollout 50\n");
    r.go("1.5", statement);
    const fs::path user = fs::u8path(r.run.user_state());
    EXPECT_EQ(update::parse_accepted_statement(test_support::read_file(user / "statement")),
              (update::AcceptedStatement{3, base::sha256(statement)}));
    EXPECT_TRUE(update::is_rollout_identifier(test_support::read_file(user / "identifier")));
    EXPECT_FALSE(fs::exists(r.run.dir.path() / ".kolbrin-update"));
}

// A folder of an otherwise writable installation that takes no new file refuses the update in the
// preparation, before Kolbrin is asked to close; the system's text is in the log.
TEST(WriteAccess, ARightMissingDeeperInIsRefusedBeforeTheStop) {
    UpdaterRun run;
    test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "old program"}, {"bin/lib.dll", "old"}});
    test_support::DeniedFileSystem files;
    files.no_new_file.insert(test_support::utf8(run.dir.path() / "bin"));
    run.file_system = &files;
    ScriptedServer server(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
    run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
    run.go("1.4", server.host());
    const auto& events = run.frontend.events;
    EXPECT_NE(std::find(events.begin(), events.end(), "message Keine Schreibrechte für \"bin\"."),
              events.end());
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("confirm"); }),
              1);
    EXPECT_TRUE(run.stopped.empty());
    EXPECT_TRUE(run.system.requests_to_close.empty());
    const std::string log = test_support::read_file(run.dir.path() / "update.log");
    EXPECT_NE(log.find("kann keine Datei angelegt werden: injected"), std::string::npos) << log;
    EXPECT_EQ(test_support::read_file(run.dir.path() / "bin/lib.dll"), "old");
}

} // namespace
} // namespace kolbrin::app
