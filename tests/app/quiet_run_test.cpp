// Runs nobody watches and the commands that only answer: a quiet run for a deployment tool (no
// question, installed only where no Kolbrin runs, its end in the exit status), a run a policy
// turned off, and `update --channel`.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/updatemain.hpp"
#include "support/denied_file_system.hpp"
#include "support/faulty_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/scripted_server.hpp"
#include "support/signed_release.hpp"
#include "support/updater_run.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::FileTree;
using test_support::not_found;
using test_support::program_archive;
using test_support::response;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;

constexpr int done = quiet_done, failed = quiet_failed, kolbrin_runs = quiet_kolbrin_runs;

// An installation of 1.4 run quietly against a server offering 1.5 with `archive`.
struct QuietRun {
    UpdaterRun run;
    std::unique_ptr<ScriptedServer> server;

    QuietRun() {
        run.quiet = true;
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program 1.4"}});
    }
    void go(const std::string& archive = response(program_archive("1.5"))) {
        server = std::make_unique<ScriptedServer>(std::vector<test_support::Script>{
            {Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(archive)}});
        run.go("1.4", server->host());
    }
    std::string program() const { return test_support::read_file(run.dir.path() / "kolbrin.exe"); }
    std::string log() const { return test_support::read_file(run.dir.path() / "update.log"); }
    // Nothing was asked or shown beyond the status line (which a quiet run's front end drops).
    bool showed_nothing() const {
        for (const std::string& e : run.frontend.events)
            for (const char* shown : {"confirm ", "ask ", "message ", "error "})
                if (e.starts_with(shown)) return false;
        return run.frontend.questions.empty();
    }
};

TEST(QuietRun, InstallsOnlyWhereNoKolbrinRunsAndStartsNone) {
    QuietRun idle;
    idle.run.system.end_all();
    idle.go();
    EXPECT_EQ(idle.run.exit_status, done);
    EXPECT_EQ(idle.program(), "program 1.5");
    EXPECT_TRUE(idle.run.started.empty()) << "no Kolbrin is started afterwards";
    EXPECT_TRUE(idle.showed_nothing());
    EXPECT_FALSE(fs::exists(idle.run.dir.path() / ".kolbrin-update" / "txn"))
        << "nothing watched: the backups went";

    QuietRun busy; // Kolbrin runs: prepared, not installed, nothing asked or stopped
    busy.go();
    EXPECT_EQ(busy.run.exit_status, kolbrin_runs);
    EXPECT_EQ(busy.program(), "program 1.4");
    EXPECT_TRUE(busy.run.stopped.empty());
    EXPECT_TRUE(busy.run.system.requests_to_close.empty());
    EXPECT_TRUE(busy.run.system.running());
    EXPECT_TRUE(busy.showed_nothing());
    EXPECT_FALSE(fs::exists(busy.run.dir.path() / ".kolbrin-update" / "txn"));
    EXPECT_NE(busy.log().find("Kolbrin! läuft: das vorbereitete Update wird nicht installiert"),
              std::string::npos);
}

// A failure ends with 1, its message in the log; so does one that would have gone to the error
// display.
TEST(QuietRun, AFailureEndsWithOneAndGoesToTheLog) {
    QuietRun missing;
    missing.run.system.end_all();
    missing.go(not_found);
    EXPECT_EQ(missing.run.exit_status, failed);
    EXPECT_EQ(missing.program(), "program 1.4");

    QuietRun refused; // an archive that does not verify
    refused.run.system.end_all();
    refused.go(response(test_support::build_zip({{.name = "kolbrin.exe", .data = "program 1.5"}})));
    EXPECT_EQ(refused.run.exit_status, failed);
    EXPECT_EQ(refused.program(), "program 1.4");

    QuietRun no_version; // update --quiet without the version
    no_version.run.go("", "127.0.0.1:9");
    EXPECT_EQ(no_version.run.exit_status, failed);

    QuietRun unreachable;
    unreachable.run.go("1.4", "127.0.0.1:9");
    EXPECT_EQ(unreachable.run.exit_status, failed);

    // An installation this user may not write: no prompt for rights (a system that could raise
    // them is not asked), 1 and the reason in the log.
    QuietRun no_rights;
    test_support::DeniedFileSystem files;
    const std::string root = no_rights.run.directory();
    files.no_new_file.insert(root.substr(0, root.size() - 1));
    no_rights.run.file_system = &files;
    no_rights.run.system.elevate = [](const std::vector<std::string>&) -> std::unique_ptr<StartedProgram> {
        ADD_FAILURE() << "rights were asked for";
        return nullptr;
    };
    no_rights.run.system.end_all();
    no_rights.go();
    EXPECT_EQ(no_rights.run.exit_status, failed);
    EXPECT_EQ(no_rights.program(), "program 1.4");
    EXPECT_TRUE(no_rights.run.system.elevations.empty());
    EXPECT_TRUE(no_rights.showed_nothing());
}

// A quiet run stops no Kolbrin, also not to undo a commit a crash cut short: while one runs it
// leaves everything as it is and ends with 3; once none runs, the commit is undone or finished.
TEST(QuietRun, AnInterruptedCommitWaitsForKolbrinToEnd) {
    const FileTree old_tree = {{"kolbrin.exe", "program 1.4"}};
    const FileTree new_tree = {{"kolbrin.exe", "program 1.5"}};
    int total = 0;
    {
        UpdaterRun run;
        test_support::write_tree(run.dir.path(), old_tree);
        test_support::FaultyFileSystem counting;
        run.file_system = &counting;
        ScriptedServer server({{Step::receive(), Step::send(response("1.5")), Step::receive(),
                                Step::send(response(program_archive("1.5")))}});
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.go("1.4", server.host());
        total = counting.operations();
    }
    bool met_unfinished = false;
    for (int n = 1; n <= total; ++n) {
        UpdaterRun run;
        test_support::write_tree(run.dir.path(), old_tree);
        test_support::FaultyFileSystem crashing(test_support::FaultyFileSystem::Mode::crash, n);
        run.file_system = &crashing;
        {
            ScriptedServer server({{Step::receive(), Step::send(response("1.5")), Step::receive(),
                                    Step::send(response(program_archive("1.5")))}});
            run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
            try {
                run.go("1.4", server.host());
            } catch (const test_support::Crash&) {
            }
        }
        run.file_system = &install::system_file_system();
        run.frontend = {};
        run.system.kolbrins = {test_support::FakeKolbrin{}}; // a Kolbrin runs again
        run.stopped.clear();
        run.started.clear();
        run.quiet = true;
        const FileTree before = test_support::installed_tree(run.dir.path());
        const bool had_staging = fs::exists(run.dir.path() / ".kolbrin-update" / "txn");
        ScriptedServer nothing_new({{Step::receive(), Step::send(response("1.4"))}});
        run.go("1.4", nothing_new.host());
        EXPECT_TRUE(run.stopped.empty()) << n;
        EXPECT_TRUE(run.started.empty()) << n;
        if (run.exit_status == kolbrin_runs) {
            met_unfinished = true;
            EXPECT_TRUE(had_staging) << n;
            EXPECT_EQ(test_support::installed_tree(run.dir.path()), before) << n;
            EXPECT_TRUE(fs::exists(run.dir.path() / ".kolbrin-update" / "txn")) << n;
            // Once Kolbrin has ended, the next quiet run leaves one version.
            run.system.end_all();
            run.frontend = {};
            ScriptedServer again({{Step::receive(), Step::send(response("1.4"))}});
            run.go("1.4", again.host());
            EXPECT_EQ(run.exit_status, done) << n;
            const FileTree now = test_support::installed_tree(run.dir.path());
            EXPECT_TRUE(now == old_tree || now == new_tree) << n;
        } else {
            EXPECT_EQ(run.exit_status, done) << n;
        }
    }
    EXPECT_TRUE(met_unfinished);
}

// Turned off by a policy: no server is asked, nothing shown, and the run ends with 0.
TEST(QuietRun, APolicyThatTurnsUpdatesOffAsksNoServer) {
    UpdaterRun run;
    test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program 1.4"}});
    run.policies.updates_disabled = true;
    run.policies.notes = {"Richtlinie UpdatesDisabled 1"};
    ScriptedServer server({{Step::receive(), Step::send(response("1.5"))}});
    run.go("1.4", server.host());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(server.requests().empty() || server.requests()[0].empty());
    const std::string log = test_support::read_file(run.dir.path() / "update.log");
    EXPECT_NE(log.find("Updates sind durch eine Richtlinie abgeschaltet"), std::string::npos) << log;
    EXPECT_NE(log.find("Richtlinie UpdatesDisabled 1"), std::string::npos) << log;
    EXPECT_TRUE(run.frontend.questions.empty());
}

// `update --channel C` keeps the user's choice; `update --channel` tells the channel and who
// decided it; a name that is none is refused with 2 and changes nothing.
TEST(ChannelCommand, ChoosesAndTellsTheChannel) {
    struct Case {
        const char* name;
        Command command;
        std::string argument;
        std::optional<std::string> policy;
        std::string kept_before; // the channel file's text before
        std::string shown;
        int status;
        std::string kept_after;
    };
    const Case cases[] = {
        {"choose beta", Command::choose_channel, "beta", std::nullopt, "", "message Kanal für Updates: beta",
         0, "beta\n"},
        {"back to stable", Command::choose_channel, "stable", std::nullopt, "beta\n",
         "message Kanal für Updates: stable", 0, "stable\n"},
        {"a name that is none", Command::choose_channel, "Beta", std::nullopt, "beta\n",
         "message Ungültiger Kanalname 'Beta'", 2, "beta\n"},
        {"a path", Command::choose_channel, "../x", std::nullopt, "", "message Ungültiger Kanalname '../x'",
         2, ""},
        {"chosen under a policy", Command::choose_channel, "beta", "nightly", "",
         "message Kanal für Updates: beta\n\rEs gilt jedoch der Kanal nightly, den eine Richtlinie festlegt.",
         0, "beta\n"},
        {"told, chosen", Command::show_channel, "", std::nullopt, "beta\n",
         "message Kanal für Updates: beta (vom Benutzer gewählt)", 0, "beta\n"},
        {"told, by default", Command::show_channel, "", std::nullopt, "",
         "message Kanal für Updates: stable (Voreinstellung)", 0, ""},
        {"told, by a policy", Command::show_channel, "", "nightly", "beta\n",
         "message Kanal für Updates: nightly (durch eine Richtlinie festgelegt)", 0, "beta\n"},
    };
    for (const Case& c : cases) {
        UpdaterRun run;
        const fs::path kept = run.dir.path() / ".kolbrin-update" / "channel";
        if (!c.kept_before.empty()) {
            fs::create_directories(kept.parent_path());
            test_support::write_tree(run.dir.path(), {{".kolbrin-update/channel", c.kept_before}});
        }
        run.command = c.command;
        run.chosen_channel = c.argument;
        run.policies.channel = c.policy;
        run.go("", "127.0.0.1:9");
        EXPECT_EQ(run.frontend.events.back(), c.shown) << c.name;
        EXPECT_EQ(run.exit_status, c.status) << c.name;
        EXPECT_EQ(test_support::read_file(kept), c.kept_after) << c.name;
        EXPECT_TRUE(run.stopped.empty() && run.started.empty()) << c.name;
    }
}

// Where this user may not write the installation, the choice is kept in the user's own folder for
// it, and read from there; the installation's own choice (its owner's) counts until then.
TEST(ChannelCommand, AChoiceForAnInstallationTheUserMayNotWriteIsTheUsers) {
    const auto run_as_user = [](UpdaterRun& run, test_support::DeniedFileSystem& files, Command command,
                                const std::string& channel) {
        const std::string root = run.directory();
        files.no_new_file.insert(root.substr(0, root.size() - 1));
        files.no_new_file.insert(root + ".kolbrin-update");
        run.file_system = &files;
        run.command = command;
        run.chosen_channel = channel;
        run.frontend = {};
        run.go("", "127.0.0.1:9");
        return run.frontend.events.back();
    };
    UpdaterRun run;
    test_support::write_tree(run.dir.path(),
                             {{".kolbrin-update/", ""}, {".kolbrin-update/channel", "nightly\n"}});
    test_support::DeniedFileSystem files;
    EXPECT_EQ(run_as_user(run, files, Command::show_channel, ""),
              "message Kanal für Updates: nightly (vom Benutzer gewählt)");
    EXPECT_EQ(run_as_user(run, files, Command::choose_channel, "beta"), "message Kanal für Updates: beta");
    EXPECT_EQ(test_support::read_file(fs::path(run.user_state()) / "channel"), "beta\n");
    EXPECT_EQ(test_support::read_file(run.dir.path() / ".kolbrin-update" / "channel"), "nightly\n");
    EXPECT_EQ(run_as_user(run, files, Command::show_channel, ""),
              "message Kanal für Updates: beta (vom Benutzer gewählt)");
}

// `update --status` tells what is installed, what decides the updates and the statements accepted
// last, from the kept state alone: nothing is asked of a server.
TEST(StatusCommand, TellsWhatDecidesTheUpdates) {
    UpdaterRun run;
    const std::string digest(64, 'a');
    test_support::write_tree(run.dir.path(),
                             {{".kolbrin-update/", ""},
                              {".kolbrin-update/statement", "sequence 7\nsha256 " + digest + "\n"},
                              {".kolbrin-update/expires", "2027-01-16T08:00:00Z\n"},
                              {".kolbrin-update/statement-beta", "sequence 3\nsha256 " + digest + "\n"}});
    run.command = Command::status;
    run.policies.channel = "beta";
    run.policies.allow_skip = false;
    run.go("1.4", "127.0.0.1:9");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.frontend.events.back(),
              "message Installierte Version: 1.4 (laut Aufruf)\n\r"
              "Kanal für Updates: beta (durch eine Richtlinie festgelegt)\n\r"
              "Updates im Hintergrund: aus (Voreinstellung)\n\r"
              "Richtlinien: Channel beta, AllowSkip 0\n\r"
              "Versionsangabe (stable): Folgenummer 7, gültig bis 2027-01-16T08:00:00Z\n\r"
              "Versionsangabe (beta): Folgenummer 3");

    UpdaterRun fresh;
    fresh.command = Command::status;
    fresh.go("", "127.0.0.1:9");
    EXPECT_EQ(fresh.frontend.events.back(), "message Installierte Version: unbekannt\n\r"
                                            "Kanal für Updates: stable (Voreinstellung)\n\r"
                                            "Updates im Hintergrund: aus (Voreinstellung)\n\r"
                                            "Richtlinien: keine\n\r"
                                            "Versionsangabe (stable): noch keine angenommen");
}

} // namespace
} // namespace kolbrin::app
