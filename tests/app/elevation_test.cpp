// Updates that need administrator rights, where the system can raise them (Windows): the user told,
// the prompt declined or the instance with the rights run, each of its ends; Kolbrin started only
// by the first instance, as the user, and a release of the instance with rights that does not
// start undone by it again. The instance with rights checks what it is handed against the server
// and the record.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/rights_watch.hpp"
#include "app/system.hpp"
#include "app/updatemain.hpp"
#include "support/denied_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/scripted_server.hpp"
#include "support/test_signer.hpp"
#include "support/updater_run.hpp"
#include "support/zip_builder.hpp"
#include "update/release_statement.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::publisher;
using test_support::response;
using test_support::Script;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;

const std::string archive =
    publisher().signed_archive(test_support::build_zip({{.name = "kolbrin.exe", .data = "new program"},
                                                        {.name = "data/readme.txt", .data = "1.5"}}),
                               "1.5");

// A program that has ended with `status`.
class Ended : public StartedProgram {
public:
    explicit Ended(ExitStatus status) : status_(status) {}
    std::optional<ExitStatus> ended() override { return status_; }

private:
    ExitStatus status_;
};

// An installation of 1.4 whose run needs administrator rights: its own folder cannot be made
// (`unwritable`), else a folder inside takes no new file.
struct RightsRun {
    UpdaterRun run;
    test_support::DeniedFileSystem denied;
    std::vector<std::vector<std::string>> elevated_events; // of each instance with rights

    explicit RightsRun(bool unwritable = true) {
        test_support::write_tree(run.dir.path(),
                                 {{"kolbrin.exe", "old program"}, {"data/readme.txt", "1.4"}});
        const std::string root = run.directory();
        denied.no_new_file.insert(unwritable ? root.substr(0, root.size() - 1)
                                             : test_support::utf8(run.dir.path() / "data"));
        run.file_system = &denied;
        run.system.program_version = "1.4"; // laid out by a setup program: kolbrin.exe says so
    }
    // The instance with rights as the program runs it, in this process, over the same installation
    // with every right, against the same server (the build's; the environment names another);
    // both of its dialogs (where it shows any) answered OK. Each undo with the rights ends as the
    // next of `undo_ends` says, where it holds one.
    struct UndoEnd {
        enum class How { declined, ends, runs } how;
        ExitStatus status;
    };
    std::deque<UndoEnd> undo_ends;
    void elevate_for_real(const std::string& host) {
        run.system.elevate = [this,
                              host](const std::vector<std::string>& a) -> std::unique_ptr<StartedProgram> {
            if (a.at(0) == elevated_undo_switch && !undo_ends.empty()) {
                const UndoEnd end = undo_ends.front();
                undo_ends.pop_front();
                if (end.how == UndoEnd::How::declined) throw ElevationDeclined("declined");
                if (end.how == UndoEnd::How::ends) return std::make_unique<Ended>(end.status);
            }
            test_support::RecordingFrontend frontend;
            frontend.clock = run.frontend.clock;
            frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
            System system{run.system, run.system, install::system_file_system(),
                          [](const net::Url&, const net::Tick&) { return net::Route{}; }};
            std::vector<std::string> arguments = a;
            arguments.insert(arguments.begin() + std::min<std::size_t>(3, arguments.size()), "4242");
            TForm1 form(frontend, system,
                        settings_from(arguments, run.directory(), "127.0.0.1:9", host, false,
                                      run.user_shared(), run.directory()),
                        run.limits);
            form.FormCreate();
            activate(form, frontend);
            form.after_close();
            elevated_events.push_back(frontend.events);
            run.frontend.clock = frontend.clock;
            return std::make_unique<Ended>(ExitStatus{false, static_cast<std::uint32_t>(form.exit_status())});
        };
    }
    bool shown(const std::string& event) const {
        const auto& e = run.frontend.events;
        return std::find(e.begin(), e.end(), event) != e.end();
    }
};

const std::string rights_needed = "message Für dieses Update sind Administratorrechte nötig.";
const std::string waiting = "show Update mit Adminrechten";

TEST(Elevation, ADeclinedPromptChangesNothing) {
    RightsRun r;
    r.run.system.elevate = [](const std::vector<std::string>&) -> std::unique_ptr<StartedProgram> {
        throw ElevationDeclined("declined");
    };
    ScriptedServer server({{Step::receive(), Step::send(response("1.5"))}});
    r.run.frontend.answers = {Frontend::Answer::ok};
    r.run.go("1.4", server.host());
    EXPECT_TRUE(r.shown(rights_needed));
    EXPECT_TRUE(r.shown("message Das Update wurde abgebrochen."));
    EXPECT_EQ(r.run.frontend.events.back(), "close (status Schließe Anwendung (0))");
    EXPECT_TRUE(r.run.stopped.empty());
    EXPECT_TRUE(r.run.started.empty()); // Kolbrin still runs: never twice
    EXPECT_EQ(r.run.system.elevations,
              (std::vector<std::vector<std::string>>{{elevated_switch, "1.4", "1.5", "stable"}}));
}

// The instance with rights installs and ends; the first instance, the user's, starts Kolbrin once.
TEST(Elevation, TheInstanceWithRightsInstallsAndTheFirstStartsKolbrin) {
    for (const bool unwritable : {true, false}) {
        RightsRun r(unwritable);
        // The first instance asks once (and, over a writable installation, downloads and prepares
        // before it finds the right missing); the instance with rights asks for itself.
        Script first = {Step::receive(), Step::send(response("1.5"))};
        if (!unwritable) first.insert(first.end(), {Step::receive(), Step::send(response(archive))});
        ScriptedServer server(
            {first,
             {Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
        r.elevate_for_real(server.host());
        r.run.frontend.answers = {Frontend::Answer::ok};
        r.run.go("1.4", server.host());
        EXPECT_TRUE(r.shown(rights_needed)) << unwritable;
        EXPECT_TRUE(r.shown(waiting)) << unwritable;
        EXPECT_TRUE(r.shown("show Update erfolgreich")) << unwritable;
        ASSERT_EQ(r.elevated_events.size(), 1u) << unwritable;
        const auto& e = r.elevated_events[0];
        // It asks the second question only: the user accepted the update in the first instance.
        EXPECT_EQ(
            std::count_if(e.begin(), e.end(), [](const std::string& x) { return x.starts_with("confirm"); }),
            1)
            << unwritable;
        EXPECT_EQ(test_support::read_file(r.run.dir.path() / "kolbrin.exe"), "new program") << unwritable;
        EXPECT_EQ(r.run.stopped.size(), 3u) << unwritable; // by the instance with rights
        EXPECT_EQ(r.run.started, std::vector<std::string>{r.run.directory()}) << unwritable;
        // Its backups stay until the next run with those rights.
        EXPECT_TRUE(fs::exists(r.run.dir.path() / ".kolbrin-update" / "txn" / "committed")) << unwritable;
    }
}

// However the instance with rights ends without installing, Kolbrin runs afterwards: started by the
// first instance where none runs, never twice.
TEST(Elevation, EveryOtherEndLeavesKolbrinRunning) {
    struct Case {
        const char* name;
        ExitStatus status;
        bool stopped_kolbrin; // it had stopped Kolbrin before it gave up
    };
    const Case cases[] = {
        {"nothing installed", {false, elevated_nothing}, false},
        {"failed after the stop", {false, elevated_failed}, true},
        {"crashed", {true, 0xC0000005u}, true},
    };
    for (const Case& c : cases) {
        RightsRun r;
        r.run.system.elevate = [&r, &c](const std::vector<std::string>&) -> std::unique_ptr<StartedProgram> {
            if (c.stopped_kolbrin) r.run.system.end_all();
            return std::make_unique<Ended>(c.status);
        };
        ScriptedServer server({{Step::receive(), Step::send(response("1.5"))}});
        r.run.frontend.answers = {Frontend::Answer::ok};
        r.run.go("1.4", server.host());
        EXPECT_TRUE(r.shown(waiting)) << c.name;
        EXPECT_TRUE(r.run.system.running()) << c.name;
        EXPECT_EQ(r.run.started.size(), c.stopped_kolbrin ? 1u : 0u) << c.name;
        EXPECT_FALSE(r.shown("show Update erfolgreich")) << c.name;
    }
}

// 1.5, installed with rights, does not start: the first instance has the instance with rights undo
// it (a second prompt), then starts 1.4 and says so.
TEST(Elevation, AReleaseThatDoesNotStartIsUndoneWithRights) {
    RightsRun r;
    ScriptedServer server(
        {{Step::receive(), Step::send(response("1.5"))},
         {Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
    r.elevate_for_real(server.host());
    r.run.system.next_start_ends =
        test_support::RecordingSystem::Ending{std::chrono::milliseconds(500), {false, 1}};
    r.run.frontend.answers = {Frontend::Answer::ok};
    r.run.go("1.4", server.host());
    EXPECT_EQ(r.run.system.elevations,
              (std::vector<std::vector<std::string>>{{elevated_switch, "1.4", "1.5", "stable"},
                                                     {elevated_undo_switch, "1.4", "1.5", "stable"}}));
    EXPECT_TRUE(r.shown(
        "message Kolbrin! 1.5 ließ sich nicht starten. Die bisherige Version 1.4 ist wiederhergestellt."));
    EXPECT_EQ(test_support::read_file(r.run.dir.path() / "kolbrin.exe"), "old program");
    EXPECT_EQ(test_support::read_file(r.run.dir.path() / "data/readme.txt"), "1.4");
    EXPECT_EQ(r.run.started.size(), 2u); // 1.5, then 1.4 again: both by the first instance
    EXPECT_FALSE(fs::exists(r.run.dir.path() / ".kolbrin-update" / "txn"));
    // Never offered again: noted where this user keeps state, and by the instance with rights.
    EXPECT_EQ(test_support::read_file(fs::u8path(r.run.user_state()) / "undone"), "1.5\n");
    EXPECT_EQ(test_support::read_file(r.run.dir.path() / ".kolbrin-update" / "undone"), "1.5\n");
}

// A statement of `version`, signed by the publisher, offered to `rollout` percent.
std::string statement(const std::string& version, unsigned rollout) {
    return publisher().signed_statement("KOLBRIN-RELEASE 1\nversion " + version + "\nsequence 3\nissued " +
                                        update::format_utc_time(update::utc_now() - 3600) + "\nexpires " +
                                        update::format_utc_time(update::utc_now() + 86400) + "\nrollout " +
                                        std::to_string(rollout) + "\n");
}

// Whatever program of the user's starts it, the instance with rights checks what it is handed
// against the server, the installation's record (or, without one, what kolbrin.exe says of
// itself) and the installation's undone list: it installs only the server's newest version, offered
// to somebody, not undone here, and above the installed one. The argument naming the installed
// version is never believed.
TEST(Elevation, TheInstanceWithRightsInstallsOnlyWhatItsOwnChecksAllow) {
    const std::string not_installed = "; das Update wurde nicht installiert.";
    struct Case {
        const char* name;
        std::optional<std::string> recorded; // the record's version; none: 1.6's files laid out by hand
        std::optional<std::string> named;    // what kolbrin.exe says of itself
        std::string offered, newest;
        std::optional<unsigned> rollout; // the server's statement, where it has one
        std::string undone;              // the installation's undone list
        std::string refusal;             // empty: it installs
    };
    const Case cases[] = {
        {"the server offers another",
         "1.4",
         {},
         "1.5",
         "1.6",
         {},
         "",
         "Der Server bietet inzwischen die Version 1.6 an" + not_installed},
        {"not above the record",
         "1.6",
         {},
         "1.5",
         "1.5",
         {},
         "",
         "Die Version 1.5 ist nicht neuer als die installierte Version 1.6" + not_installed},
        {"pulled (a share of 0)",
         "1.4",
         {},
         "1.5",
         "1.5",
         0u,
         "",
         "Die Version 1.5 wird zurzeit nicht verteilt" + not_installed},
        {"undone here",
         "1.4",
         {},
         "1.5",
         "1.5",
         {},
         "1.3\n1.5\n",
         "Die Version 1.5 ließ sich hier nicht starten und wurde zurückgenommen" + not_installed},
        {"undone here as 1.50",
         "1.4",
         {},
         "1.5",
         "1.5",
         {},
         "1.50\n",
         "Die Version 1.5 ließ sich hier nicht starten und wurde zurückgenommen" + not_installed},
        {"no record, kolbrin.exe says 1.6",
         {},
         "1.6",
         "1.5",
         "1.5",
         {},
         "",
         "Die Version 1.5 ist nicht neuer als die installierte Version 1.6" + not_installed},
        {"no record, no version resource", {}, {}, "1.5", "1.5", {}, "", installed_version_unknown},
        {"no record, a version resource that is no version",
         {},
         "1.6 beta",
         "1.5",
         "1.5",
         {},
         "",
         installed_version_unknown},
        {"half the installations: the first instance decided", "1.4", {}, "1.5", "1.5", 50u, "", ""},
        {"no record, kolbrin.exe says 1.4", {}, "1.4", "1.5", "1.5", {}, "", ""},
    };
    for (const Case& c : cases) {
        UpdaterRun run;
        if (c.recorded)
            test_support::install_archive(
                run.dir, test_support::release_archive({{"kolbrin.exe", "program " + *c.recorded}}),
                *c.recorded);
        else
            test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program 1.6"}});
        if (!c.undone.empty())
            test_support::write_tree(run.dir.path(), {{".kolbrin-update/undone", c.undone}});
        run.system.program_version = c.named;
        Script script = {Step::receive(), Step::send(response(c.newest))};
        if (c.rollout) {
            run.system.statements = StatementTrust{{publisher().public_key()}, false};
            script.insert(script.end(),
                          {Step::receive(), Step::send(response(statement(c.newest, *c.rollout)))});
        }
        script.insert(script.end(), {Step::receive(), Step::send(response(archive))});
        ScriptedServer server({script});
        run.elevated = Elevated{c.offered, false, 4242};
        run.frontend.answers = {Frontend::Answer::ok};
        run.go("1.0", server.host()); // argument 1 says 1.0: never believed
        const auto& e = run.frontend.events;
        const std::string log = test_support::read_file(run.dir.path() / "update.log");
        if (c.refusal.empty()) {
            EXPECT_EQ(test_support::read_file(run.dir.path() / "kolbrin.exe"), "new program") << c.name;
            EXPECT_EQ(run.exit_status, static_cast<int>(elevated_installed)) << c.name;
            if (c.rollout) {
                EXPECT_NE(log.find("an 50 % der Installationen"), std::string::npos) << log;
            }
            // The first instance's identifier decided: this one keeps none of its own.
            EXPECT_FALSE(fs::exists(run.dir.path() / ".kolbrin-update" / "identifier")) << c.name;
            continue;
        }
        EXPECT_NE(std::find(e.begin(), e.end(), "message " + c.refusal), e.end()) << c.name << "\n" << log;
        EXPECT_TRUE(run.stopped.empty()) << c.name;
        EXPECT_TRUE(run.system.requests_to_close.empty()) << c.name;
        EXPECT_TRUE(run.started.empty()) << c.name;
        EXPECT_EQ(test_support::read_file(run.dir.path() / "kolbrin.exe"),
                  "program " + c.recorded.value_or("1.6"))
            << c.name;
        EXPECT_EQ(run.exit_status, static_cast<int>(elevated_nothing)) << c.name;
    }
    // An archive it cannot have: the user told, and the first instance learns it failed.
    UpdaterRun run;
    test_support::install_archive(run.dir, test_support::release_archive({{"kolbrin.exe", "1.6"}}), "1.6");
    ScriptedServer server({{Step::receive(), Step::send(response("1.7")), Step::receive(),
                            Step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")}});
    run.elevated = Elevated{"1.7", false, 4242};
    run.go("1.6", server.host());
    const auto& e = run.frontend.events;
    EXPECT_NE(std::find(e.begin(), e.end(), "message unbekannter Fehler"), e.end());
    EXPECT_EQ(run.exit_status, static_cast<int>(elevated_failed));
    EXPECT_TRUE(run.stopped.empty());
}

// The instance with rights asks the build's server alone, whatever the environment names (on
// Windows the user's to set), and is given no folder of the user's; the first instance says so
// where its own setting differs.
TEST(Elevation, TheInstanceWithRightsAsksOnlyTheBuildsServer) {
    const Settings first = settings_from({"1.4"}, "/opt/kolbrin/", "127.0.0.1:8080", "updates.example", false,
                                         "/home/user/.local/state/kolbrin", "/opt/kolbrin");
    EXPECT_EQ(first.update_host, "127.0.0.1:8080");
    EXPECT_EQ(first.user_shared_directory, "/home/user/.local/state/kolbrin");
    EXPECT_EQ(first.user_state_directory, "/home/user/.local/state/kolbrin" +
                                              std::string(1, install::separator()) +
                                              user_state_name("/opt/kolbrin/", "/opt/kolbrin"));
    EXPECT_FALSE(first.elevated);
    for (const char* which : {elevated_switch, elevated_undo_switch}) {
        const Settings s =
            settings_from({which, "1.0", "1.5", "77", "beta"}, "/opt/kolbrin/", "127.0.0.1:8080",
                          "updates.example", false, "/home/user/.local/state/kolbrin", "/opt/kolbrin");
        EXPECT_EQ(s.update_host, "updates.example") << which;
        EXPECT_EQ(s.user_state_directory, "") << which;
        EXPECT_EQ(s.user_shared_directory, "") << which;
        ASSERT_TRUE(s.elevated) << which;
        EXPECT_EQ(s.elevated->offered, "1.5") << which;
        EXPECT_EQ(s.elevated->undo, which == std::string(elevated_undo_switch));
        EXPECT_EQ(s.elevated->parent, 77u) << which;
        EXPECT_EQ(s.argument1, "1.0") << which;
        EXPECT_EQ(s.elevated->channel, "beta") << which;
        // None is stable's; a name that is none is not passed on: that instance refuses to install.
        EXPECT_EQ(settings_from({which, "1.0", "1.5", "77"}, "/opt/kolbrin/", "", "", false, "", "")
                      .elevated->channel,
                  "stable");
        for (const char* bad : {"../beta", "Beta", " "})
            EXPECT_EQ(settings_from({which, "1.0", "1.5", "77", bad}, "/opt/kolbrin/", "", "", false, "", "")
                          .elevated->channel,
                      "")
                << bad;
    }

    // The first instance, set to another server than the build's: the user learns which one the
    // update with rights asks, before the prompt; that one installs from the build's.
    RightsRun r;
    ScriptedServer setting({{Step::receive(), Step::send(response("1.5"))}});
    ScriptedServer build(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
    r.elevate_for_real(build.host());
    r.run.build_host = build.host();
    r.run.frontend.answers = {Frontend::Answer::ok};
    r.run.go("1.4", setting.host());
    const auto& e = r.run.frontend.events;
    const auto told = std::find(e.begin(), e.end(),
                                "message Das Update mit Administratorrechten verwendet den Server " +
                                    build.host() + " (nicht " + setting.host() + ").");
    ASSERT_NE(told, e.end());
    EXPECT_LT(told, std::find(e.begin(), e.end(), rights_needed));
    EXPECT_EQ(test_support::read_file(r.run.dir.path() / "kolbrin.exe"), "new program");
    EXPECT_EQ(build.requests().size(), 2u);
    EXPECT_EQ(setting.requests().size(), 1u);
}

// Where it cannot write the installation either, the instance with rights fails with its message,
// its log left in memory: it writes nothing in a user's folder, whatever is planted there.
TEST(Elevation, TheInstanceWithRightsWritesNothingInTheUsersFolder) {
    RightsRun r;
    ScriptedServer server({{Step::receive(), Step::send(response("1.5"))}});
    r.run.elevated = Elevated{"1.5", false, 4242};
    r.run.go("1.4", server.host());
    const auto& e = r.run.frontend.events;
    const std::string root = r.run.directory();
    EXPECT_NE(std::find(e.begin(), e.end(),
                        "message Keine Schreibrechte für \"" + root.substr(0, root.size() - 1) + "\"."),
              e.end());
    EXPECT_EQ(r.run.exit_status, static_cast<int>(elevated_failed));
    EXPECT_FALSE(fs::exists(r.run.user.path() / "state"));
    EXPECT_TRUE(server.requests().empty());
}

// A channel handed over that is no channel's name: nothing is asked of any server or installed.
TEST(Elevation, TheInstanceWithRightsRefusesAChannelThatIsNone) {
    UpdaterRun run;
    test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program 1.4"}});
    ScriptedServer server({{Step::receive(), Step::send(response("1.5"))}});
    run.elevated = Elevated{"1.5", false, 4242, ""};
    run.go("1.4", server.host());
    EXPECT_EQ(run.exit_status, static_cast<int>(elevated_failed));
    EXPECT_TRUE(server.requests().empty() || server.requests()[0].empty());
    EXPECT_NE(test_support::read_file(run.dir.path() / "update.log").find("kein gültiger Kanalname"),
              std::string::npos);
    EXPECT_EQ(test_support::read_file(run.dir.path() / "kolbrin.exe"), "program 1.4");
    EXPECT_TRUE(run.frontend.events.back().starts_with("close")) << "its window closes by itself";
}

// An installation of 1.4 (with its record) over which an instance with rights installed 1.5: the
// backups kept for the first instance's watch, and the mark of that watch.
struct InstalledWithRights {
    UpdaterRun run;
    fs::path mark() const { return run.dir.path() / ".kolbrin-update" / rights_watch_name; }
    InstalledWithRights() {
        test_support::install_archive(
            run.dir,
            test_support::release_archive({{"kolbrin.exe", "old program"}, {"data/readme.txt", "1.4"}}),
            "1.4");
        ScriptedServer server(
            {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
        run.elevated = Elevated{"1.5", false, 4242};
        run.frontend.answers = {Frontend::Answer::ok};
        run.system.wall_clock.at = std::chrono::system_clock::time_point(std::chrono::seconds(now));
        run.go("1.4", server.host());
    }
    // The wall clock of both runs, stopped.
    static constexpr update::Seconds now = 1'800'000'000;
};

// `update.exe --elevated-undo x 1.5 1` acts only within the first instance's watch of 1.5, once:
// it stops only what runs of that release, after the late start's wait. Outside the watch it
// asks nothing, stops nothing and changes nothing.
TEST(Elevation, AnUndoWithRightsActsOnlyDuringTheWatchOfItsRelease) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& mark)> change;
        bool undone;
    };
    const auto write_mark = [](const fs::path& mark, const std::string& text) {
        std::ofstream(mark, std::ios::binary | std::ios::trunc) << text;
    };
    const Case cases[] = {
        {"within the watch", [](const fs::path&) {}, true},
        {"after the watch: no mark", [](const fs::path& m) { fs::remove(m); }, false},
        {"the mark's time has passed",
         [&](const fs::path& m) {
             write_mark(m, format_rights_watch({"1.5", InstalledWithRights::now - 1}));
         },
         false},
        {"the mark names another version",
         [&](const fs::path& m) {
             write_mark(m, format_rights_watch({"1.6", InstalledWithRights::now + 60}));
         },
         false},
        {"a damaged mark", [&](const fs::path& m) { write_mark(m, "version 1.5\nuntil soon\n"); }, false},
    };
    for (const Case& c : cases) {
        InstalledWithRights w;
        ASSERT_EQ(w.run.exit_status, static_cast<int>(elevated_installed)) << c.name;
        const auto kept = parse_rights_watch(test_support::read_file(w.mark()));
        ASSERT_TRUE(kept) << c.name;
        EXPECT_EQ(kept->version, "1.5");
        // The watch of 10 s and two minutes for the prompt, from now.
        EXPECT_EQ(kept->until, InstalledWithRights::now + 130) << c.name;
        c.change(w.mark());

        UpdaterRun& run = w.run;
        run.frontend = {};
        run.system.requests_to_close.clear();
        run.stopped.clear();
        // What runs of 1.5 does not close when asked: it is stopped after the late start's wait.
        run.system.kolbrins = {{.ends_after = std::nullopt}};
        std::optional<std::chrono::steady_clock::duration> stopped_after;
        run.system.after_stop = [&](test_support::RecordingSystem& s) {
            if (!stopped_after) stopped_after = s.clock() - s.requests_to_close.at(0);
        };
        run.elevated = Elevated{"1.5", true, 1};
        run.go("x", "127.0.0.1:9"); // no request: nothing is asked of a server
        const std::string tree = test_support::read_file(run.dir.path() / "kolbrin.exe");
        if (c.undone) {
            EXPECT_EQ(run.exit_status, static_cast<int>(elevated_undone)) << c.name;
            EXPECT_EQ(tree, "old program") << c.name;
            EXPECT_EQ(test_support::read_file(run.dir.path() / "data/readme.txt"), "1.4") << c.name;
            EXPECT_EQ(test_support::read_file(run.dir.path() / ".kolbrin-update" / "undone"), "1.5\n")
                << c.name;
            EXPECT_FALSE(fs::exists(w.mark())) << c.name;
            ASSERT_TRUE(stopped_after) << c.name;
            EXPECT_GE(*stopped_after, late_close_wait) << c.name;
            EXPECT_LT(*stopped_after, close_wait) << c.name;
            continue;
        }
        EXPECT_EQ(run.exit_status, static_cast<int>(elevated_nothing)) << c.name;
        EXPECT_EQ(tree, "new program") << c.name;
        EXPECT_TRUE(run.system.requests_to_close.empty()) << c.name;
        EXPECT_TRUE(run.stopped.empty()) << c.name;
        EXPECT_TRUE(run.system.running()) << c.name;
        EXPECT_FALSE(fs::exists(run.dir.path() / ".kolbrin-update" / "undone")) << c.name;
        const auto& e = run.frontend.events;
        EXPECT_EQ(std::count_if(
                      e.begin(), e.end(),
                      [](const std::string& x) { return x.starts_with("message") || x.starts_with("ask"); }),
                  0)
            << c.name;
    }
}

// The undo of 1.5 with rights, declined or ended without undoing: the user is asked once more; a
// second refusal leaves 1.5 installed, says so, and keeps it from being offered again (in the
// user's folder). Never "Das Update wurde abgebrochen.": nothing was.
TEST(Elevation, AnUndoWithRightsDeclinedOrFailingIsAskedForOnceMore) {
    using End = RightsRun::UndoEnd;
    const std::string asked_again =
        "confirm Kolbrin! 1.5 ließ sich nicht starten. Mit Administratorrechten zurücknehmen?";
    const std::string stays =
        "message Kolbrin! 1.5 ließ sich nicht starten und konnte nicht zurückgenommen werden: "
        "dafür sind Administratorrechte nötig. Die Version 1.5 bleibt installiert.";
    const std::string restored =
        "message Kolbrin! 1.5 ließ sich nicht starten. Die bisherige Version 1.4 ist wiederhergestellt.";
    struct Case {
        const char* name;
        std::vector<End> ends;
        std::optional<Frontend::Answer> again; // the answer when asked once more; none: not asked
        std::string told;                      // empty: nothing more
        bool undone;
    };
    const Case cases[] = {
        {"declined twice", {{End::How::declined}, {End::How::declined}}, Frontend::Answer::ok, stays, false},
        {"ended at once, then Abbrechen",
         {{End::How::ends, {false, 0}}},
         Frontend::Answer::cancel,
         stays,
         false},
        {"crashed, then nothing changed",
         {{End::How::ends, {true, 0xC0000005u}}, {End::How::ends, {false, elevated_nothing}}},
         Frontend::Answer::ok,
         stays,
         false},
        {"declined, then undone",
         {{End::How::declined}, {End::How::runs}},
         Frontend::Answer::ok,
         restored,
         true},
        {"failed, and said so itself", {{End::How::ends, {false, elevated_failed}}}, std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        RightsRun r;
        ScriptedServer server(
            {{Step::receive(), Step::send(response("1.5"))},
             {Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
        r.elevate_for_real(server.host());
        r.undo_ends.assign(c.ends.begin(), c.ends.end());
        r.run.system.next_start_ends =
            test_support::RecordingSystem::Ending{std::chrono::milliseconds(500), {false, 1}};
        r.run.frontend.answers = {Frontend::Answer::ok};
        if (c.again) r.run.frontend.answers.push_back(*c.again);
        r.run.go("1.4", server.host());
        const auto& e = r.run.frontend.events;
        EXPECT_EQ(std::count(e.begin(), e.end(), asked_again), c.again ? 1 : 0) << c.name;
        if (!c.told.empty()) {
            EXPECT_EQ(std::count(e.begin(), e.end(), c.told), 1) << c.name;
        }
        EXPECT_EQ(std::count(e.begin(), e.end(), stays), c.told == stays ? 1 : 0) << c.name;
        EXPECT_FALSE(r.shown("message Das Update wurde abgebrochen.")) << c.name;
        EXPECT_FALSE(r.shown("message unbekannter Fehler")) << c.name;
        EXPECT_EQ(test_support::read_file(r.run.dir.path() / "kolbrin.exe"),
                  c.undone ? "old program" : "new program")
            << c.name;
        // 1.5 is never offered again, whether it went or stays.
        EXPECT_EQ(test_support::read_file(fs::u8path(r.run.user_state()) / "undone"), "1.5\n") << c.name;
        // Kolbrin started once more only where 1.4 is back.
        EXPECT_EQ(r.run.started.size(), c.undone ? 2u : 1u) << c.name;
    }
}

} // namespace
} // namespace kolbrin::app
