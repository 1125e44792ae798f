// Updates that need administrator rights, where the system can raise them (Windows): the user told,
// the prompt declined or the instance with the rights run, each of its ends; Kolbrin started only
// by the first instance, as the user, and a release of the instance with rights that does not
// start undone by it again. The instance with rights checks what it is handed against the server
// and the record.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/updatemain.hpp"
#include "support/denied_file_system.hpp"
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
    }
    // The instance with rights as the program runs it, in this process, over the same installation
    // with every right, against the same server; both of its dialogs (where it shows any) answered OK.
    void elevate_for_real(const std::string& host) {
        run.system.elevate = [this,
                              host](const std::vector<std::string>& a) -> std::unique_ptr<StartedProgram> {
            test_support::RecordingFrontend frontend;
            frontend.clock = run.frontend.clock;
            frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
            System system{run.system, run.system, install::system_file_system(),
                          [](const net::Url&, const net::Tick&) { return net::Route{}; }};
            TForm1 form(frontend, system,
                        {a.at(1), run.directory(), host, false, run.user_state(),
                         Elevated{a.at(2), a.at(0) == elevated_undo_switch, 4242}},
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
const std::string waiting = "show Warte auf das Update mit Administratorrechten";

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
              (std::vector<std::vector<std::string>>{{elevated_switch, "1.4", "1.5"}}));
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
              (std::vector<std::vector<std::string>>{{elevated_switch, "1.4", "1.5"},
                                                     {elevated_undo_switch, "1.4", "1.5"}}));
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

// What the instance with rights is handed is checked against the server and the record: it never
// installs a version the server does not offer now, nor one not above the installed release.
TEST(Elevation, TheInstanceWithRightsInstallsOnlyTheServersNewerVersion) {
    struct Case {
        const char* name;
        std::string offered, newest;
        std::string refusal;
    };
    const Case cases[] = {
        {"the server offers another", "1.5", "1.6",
         "message Der Server bietet inzwischen die Version 1.6 an; das Update wurde nicht installiert."},
        {"not above the record", "1.5", "1.5",
         "message Die Version 1.5 ist nicht neuer als die installierte Version 1.6; das Update wurde nicht "
         "installiert."},
    };
    for (const Case& c : cases) {
        UpdaterRun run;
        test_support::install_archive(run.dir, test_support::release_archive({{"kolbrin.exe", "1.6"}}),
                                      "1.6");
        ScriptedServer server({{Step::receive(), Step::send(response(c.newest))}});
        run.elevated = Elevated{c.offered, false, 4242};
        run.frontend.answers = {Frontend::Answer::ok};
        run.go("1.4", server.host()); // argument 1 says 1.4: the record says otherwise
        const auto& e = run.frontend.events;
        EXPECT_NE(std::find(e.begin(), e.end(), c.refusal), e.end()) << c.name;
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_TRUE(run.stopped.empty()) << c.name;
        EXPECT_TRUE(run.started.empty()) << c.name;
        EXPECT_EQ(test_support::read_file(run.dir.path() / "kolbrin.exe"), "1.6") << c.name;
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

} // namespace
} // namespace kolbrin::app
