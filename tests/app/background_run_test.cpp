// Updates prepared in the background: the check, the download and the preparation without a
// window, then one question; Später keeps the signed download for the next start, which checks
// it again as any download; the choice of the check boxes, the command and a policy; a connection
// that costs asks as always.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app/background.hpp"
#include "support/file_tree.hpp"
#include "support/scripted_server.hpp"
#include "support/signed_release.hpp"
#include "support/updater_run.hpp"
#include "update/release_notes.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::not_found;
using test_support::program_archive;
using test_support::publisher;
using test_support::response;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;

const std::string ready_text =
    "Kolbrin! 1.5 ist bereit.\n\rKolbrin! muss zum Installieren geschlossen werden.";

// An installation of 1.4 whose build checks signatures, with updates in the background, run
// against a server that offers `version` (by its statement) with notes and, where `archive` is
// given, the archive after them.
struct BackgroundRun {
    UpdaterRun run;
    std::unique_ptr<ScriptedServer> server;

    BackgroundRun() {
        run.system.statements = StatementTrust{{publisher().public_key()}, false};
        run.background = true;
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program 1.4"}});
    }
    fs::path work() const { return run.dir.path() / ".kolbrin-update"; }
    fs::path kept(const std::string& name) const { return work() / "kept" / name; }
    void go(const std::string& version, const std::optional<std::string>& archive = std::nullopt) {
        update::ReleaseNotes notes;
        notes.version = version;
        notes.full_size = 5'000'000;
        notes.sections = {{version, {"- Neue Vorlagen"}}};
        std::vector<Step> steps{
            Step::receive(),
            Step::send(response(version)),
            Step::receive(),
            Step::send(response(
                test_support::StatementText{.version = version, .sequence = ++sequence}.signed_text())),
            Step::receive(),
            Step::send(response(publisher().signed_statement(update::release_notes_text(notes),
                                                             update::notes_subject(version))))};
        if (archive) {
            steps.push_back(Step::receive());
            steps.push_back(Step::send(*archive));
        }
        server = std::make_unique<ScriptedServer>(std::vector<test_support::Script>{steps});
        run.go("1.4", server->host());
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const std::string& r : server->requests())
            if (!r.empty()) out.push_back(r.substr(0, r.find(" HTTP/1.1")));
        return out;
    }
    std::string installed() const { return test_support::read_file(run.dir.path() / "kolbrin.exe"); }
    std::string log() const { return test_support::read_file(run.dir.path() / "update.log"); }
    // The events before the window was shown.
    std::vector<std::string> before_window() const {
        const auto& e = run.frontend.events;
        return {e.begin(), std::find(e.begin(), e.end(), "window")};
    }
    std::uint64_t sequence = 0;
};

// Which threads made the staged files and which moved them into place. One call at a time: the
// preparation runs on its caller's thread then.
struct ThreadRecordingFiles : install::FileSystemWrapper {
    using FileSystemWrapper::FileSystemWrapper;
    std::set<std::thread::id> staging, committing;
    bool allows_parallel_writes() const override { return false; }
    static bool staged(const std::string& path) {
        return path.find(std::string("txn") + install::separator() + "new") != std::string::npos;
    }
    std::unique_ptr<install::WritableFile> create_file(const std::string& path, bool executable,
                                                       const std::string& permissions_of) override {
        if (staged(path)) staging.insert(std::this_thread::get_id());
        return FileSystemWrapper::create_file(path, executable, permissions_of);
    }
    void rename(const std::string& from, const std::string& to) override {
        if (staged(from)) committing.insert(std::this_thread::get_id());
        FileSystemWrapper::rename(from, to);
    }
};

bool asks(const std::vector<std::string>& events) {
    return std::any_of(events.begin(), events.end(), [](const std::string& e) {
        return e.starts_with("confirm ") || e.starts_with("message ") || e.starts_with("error ");
    });
}

// Nothing is asked or shown before the release is prepared; then one question, with the notes, the
// size downloaded and the check box; Jetzt installieren installs and starts Kolbrin once.
TEST(BackgroundRun, AsksOnceTheReleaseIsPreparedAndInstallsOnJetztInstallieren) {
    BackgroundRun b;
    ThreadRecordingFiles files(install::system_file_system());
    b.run.file_system = &files;
    const std::string archive = program_archive("1.5");
    bool staged_when_asked = false;
    std::vector<std::string> priorities_when_asked;
    b.run.frontend.on_confirm = [&](const std::string&) {
        staged_when_asked = fs::exists(b.work() / "txn" / "journal.new");
        priorities_when_asked = b.run.system.priorities;
    };
    b.run.frontend.update_answers = {UpdateAnswer::ok};
    b.run.frontend.answers = {};
    b.go("1.5", response(archive));
    EXPECT_FALSE(asks(b.before_window()));
    ASSERT_EQ(b.run.frontend.questions.size(), 1u);
    const UpdateQuestion& q = b.run.frontend.questions[0];
    EXPECT_TRUE(q.prepared);
    EXPECT_EQ(q.text, ready_text);
    EXPECT_EQ(q.notes, (std::vector<UpdateQuestion::Notes>{{"1.5", {"- Neue Vorlagen"}}}));
    EXPECT_EQ(q.size, update::download_size_text(archive.size()));
    EXPECT_EQ(q.check_box, (UpdateQuestion::CheckBox{"Updates im Hintergrund", true}));
    EXPECT_TRUE(staged_when_asked) << "asked once the preparation was done";
    // Prepared on a thread of its own at low priority, the process's mode ended before the question.
    EXPECT_EQ(priorities_when_asked,
              (std::vector<std::string>{"process lowered", "thread lowered", "process restored"}));
    EXPECT_NE(b.run.system.lowered_thread, std::this_thread::get_id());
    // Staged there; committed here, on the thread that was never lowered.
    EXPECT_EQ(files.staging, (std::set<std::thread::id>{b.run.system.lowered_thread}));
    EXPECT_EQ(files.committing, (std::set<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_EQ(b.paths(), (std::vector<std::string>{"GET /kb/newest", "GET /kb/release", "GET /kb/1.5/notes",
                                                   "GET /kb/1.5/update.zip"}));
    EXPECT_EQ(b.installed(), "program 1.5") << b.log();
    EXPECT_EQ(b.run.started.size(), 1u);
    EXPECT_EQ(b.run.stopped.size() + b.run.system.requests_to_close.size() > 0, true);
    EXPECT_FALSE(fs::exists(b.kept("1.5.zip"))) << "installed: nothing is kept";
    // No second confirmation: the answer was the one to install.
    EXPECT_EQ(std::count_if(b.run.frontend.events.begin(), b.run.frontend.events.end(),
                            [](const std::string& e) { return e.starts_with("confirm "); }),
              1);
}

// Später: nothing installed or stopped, the signed download kept and its preparation gone; the
// next start asks at once, without asking for the archive again, and installs from what was kept.
TEST(BackgroundRun, LaterKeepsTheDownloadAndTheNextStartAsksWithoutIt) {
    BackgroundRun b;
    b.run.frontend.update_answers = {UpdateAnswer::cancel};
    b.go("1.5", response(program_archive("1.5")));
    EXPECT_EQ(b.installed(), "program 1.4");
    EXPECT_TRUE(b.run.system.requests_to_close.empty());
    EXPECT_TRUE(b.run.started.empty());
    EXPECT_TRUE(fs::exists(b.kept("1.5.zip")));
    EXPECT_FALSE(fs::exists(b.work() / "txn" / "new"));

    b.run.frontend = {};
    b.run.frontend.update_answers = {UpdateAnswer::ok};
    b.go("1.5");
    EXPECT_EQ(b.paths(),
              (std::vector<std::string>{"GET /kb/newest", "GET /kb/release", "GET /kb/1.5/notes"}));
    ASSERT_EQ(b.run.frontend.questions.size(), 1u);
    EXPECT_EQ(b.run.frontend.questions[0].text, ready_text);
    EXPECT_EQ(b.installed(), "program 1.5");
    EXPECT_EQ(b.run.started.size(), 1u);
    EXPECT_FALSE(fs::exists(b.kept("1.5.zip")));
    EXPECT_NE(b.log().find("aus dem aufbewahrten Download"), std::string::npos) << b.log();
}

// What was kept is outside input: one damaged, one of another version (1.6 supersedes it) or one
// under a name of nobody's is deleted and the offered version downloaded; one whose version is no
// longer offered goes too.
TEST(BackgroundRun, AKeptDownloadThatDoesNotServeIsDeletedAndDownloadedAnew) {
    struct Case {
        const char* name;
        std::string kept_name;
        std::string kept_bytes;
        std::string offered;
    };
    const Case cases[] = {
        {"damaged", "1.5.zip", program_archive("1.5").substr(0, 200), "1.5"},
        {"signed for another version", "1.5.zip", program_archive("1.4.1"), "1.5"},
        {"superseded", "1.5.zip", program_archive("1.5"), "1.6"},
        {"nobody's", "notes.txt", "hello", "1.5"},
    };
    for (const Case& c : cases) {
        BackgroundRun b;
        fs::create_directories(b.work() / "kept");
        test_support::write_tree(b.run.dir.path(), {{".kolbrin-update/kept/" + c.kept_name, c.kept_bytes}});
        b.run.frontend.update_answers = {UpdateAnswer::ok};
        b.go(c.offered, response(program_archive(c.offered)));
        EXPECT_EQ(b.installed(), "program " + c.offered) << c.name;
        EXPECT_EQ(b.paths().back(), "GET /kb/" + std::string(c.offered) + "/update.zip") << c.name;
        EXPECT_FALSE(fs::exists(b.kept(c.kept_name))) << c.name;
        EXPECT_NE(b.log().find("Aufbewahrter Download \"" + c.kept_name + "\" gelöscht"), std::string::npos)
            << c.name << "\n"
            << b.log();
    }
    BackgroundRun pulled; // 1.4 is the newest again
    fs::create_directories(pulled.work() / "kept");
    test_support::write_tree(pulled.run.dir.path(),
                             {{".kolbrin-update/kept/1.5.zip", program_archive("1.5")}});
    pulled.go("1.4");
    EXPECT_FALSE(fs::exists(pulled.kept("1.5.zip")));
    EXPECT_TRUE(pulled.run.frontend.questions.empty());
    EXPECT_EQ(pulled.installed(), "program 1.4");
    EXPECT_FALSE(asks(pulled.run.frontend.events));
}

// The first question's check box turns it on (kept with the answer OK); the prepared release's
// turns it off (and the kept download goes); a policy decides over both and shows neither box.
TEST(BackgroundRun, TheCheckBoxesKeepTheChoiceAndAPolicyDecidesOverThem) {
    BackgroundRun b;
    b.run.background = false;
    b.run.frontend.update_answers = {UpdateAnswer::cancel};
    b.run.frontend.box_answers = {true};
    b.go("1.5");
    ASSERT_EQ(b.run.frontend.questions.size(), 1u);
    EXPECT_EQ(b.run.frontend.questions[0].check_box,
              (UpdateQuestion::CheckBox{"Updates künftig im Hintergrund laden", false}));
    EXPECT_FALSE(fs::exists(b.work() / "background-updates")) << "kept only with the answer OK";

    b.run.frontend = {};
    b.run.frontend.update_answers = {UpdateAnswer::ok};
    b.run.frontend.box_answers = {true};
    b.run.frontend.answers = {Frontend::Answer::cancel}; // the close: not now
    b.go("1.5", response(program_archive("1.5")));
    EXPECT_EQ(test_support::read_file(b.work() / "background-updates"), "on\n");
    Settings settings;
    settings.updater_directory = b.run.directory();
    EXPECT_TRUE(background_chosen(install::system_file_system(), settings));
    settings.policies.background = false;
    EXPECT_FALSE(background_chosen(install::system_file_system(), settings));

    b.run.background = true;
    b.run.frontend = {};
    b.run.frontend.update_answers = {UpdateAnswer::cancel};
    b.run.frontend.box_answers = {false};
    b.go("1.5", response(program_archive("1.5")));
    EXPECT_EQ(test_support::read_file(b.work() / "background-updates"), "off\n");
    EXPECT_FALSE(fs::exists(b.kept("1.5.zip"))) << "turned off: nothing kept";

    BackgroundRun by_policy;
    by_policy.run.policies.background = true;
    by_policy.run.frontend.update_answers = {UpdateAnswer::cancel};
    by_policy.go("1.5", response(program_archive("1.5")));
    ASSERT_EQ(by_policy.run.frontend.questions.size(), 1u);
    EXPECT_FALSE(by_policy.run.frontend.questions[0].check_box.has_value());
}

// On a connection that costs, nothing is downloaded before the user's OK: the question as always;
// so for the user's own search.
TEST(BackgroundRun, AMeteredConnectionOrTheUsersSearchAsksAsAlways) {
    BackgroundRun b;
    b.run.system.metered_connection = true;
    b.run.frontend.update_answers = {UpdateAnswer::cancel};
    b.go("1.5");
    ASSERT_EQ(b.run.frontend.questions.size(), 1u);
    EXPECT_FALSE(b.run.frontend.questions[0].prepared);
    EXPECT_EQ(b.run.frontend.events.front(), "sleep 1000");
    EXPECT_EQ(b.before_window().size(), 2u) << "the window at once, before the check";
    EXPECT_NE(b.log().find("Die Verbindung ist getaktet"), std::string::npos);

    BackgroundRun asked; // Kolbrin's own "Nach Updates suchen": the window at once, as always
    asked.run.asked_by_user = true;
    asked.run.frontend.update_answers = {UpdateAnswer::cancel};
    asked.go("1.5");
    ASSERT_EQ(asked.run.frontend.questions.size(), 1u);
    EXPECT_FALSE(asked.run.frontend.questions[0].prepared);
    EXPECT_EQ(asked.before_window().size(), 2u);
    EXPECT_TRUE(asked.run.system.stay_waits.empty());
}

// A failure in the background is shown to nobody; a download without room beside the preparation
// is not kept; Überspringen keeps the skip and drops the kept download.
TEST(BackgroundRun, FailuresAreShownToNobodyAndASkipDropsTheDownload) {
    BackgroundRun failing;
    failing.go("1.5", response("not an archive"));
    EXPECT_TRUE(failing.run.frontend.questions.empty());
    EXPECT_EQ(std::find(failing.run.frontend.events.begin(), failing.run.frontend.events.end(), "window"),
              failing.run.frontend.events.end());
    EXPECT_NE(failing.log().find("Die Vorbereitung im Hintergrund ist gescheitert"), std::string::npos)
        << failing.log();
    EXPECT_EQ(failing.run.frontend.events.back().rfind("close", 0), 0u);

    // Where the download does not fit beside the preparation, it is not kept: the next start
    // downloads it again.
    struct Full : install::FileSystemWrapper {
        using FileSystemWrapper::FileSystemWrapper;
        std::uint64_t free_space(const std::string& directory) override {
            return directory.find("kept") != std::string::npos ? 1u << 20
                                                               : FileSystemWrapper::free_space(directory);
        }
    } full(install::system_file_system());
    BackgroundRun no_room;
    no_room.run.file_system = &full;
    no_room.run.frontend.update_answers = {UpdateAnswer::cancel};
    no_room.go("1.5", response(program_archive("1.5")));
    EXPECT_FALSE(fs::exists(no_room.kept("1.5.zip")));
    EXPECT_NE(
        no_room.log().find("Der Download kann nicht aufbewahrt werden: nicht genügend freier Speicherplatz"),
        std::string::npos)
        << no_room.log();

    BackgroundRun skipping;
    skipping.run.frontend.update_answers = {UpdateAnswer::skip};
    skipping.go("1.5", response(program_archive("1.5")));
    EXPECT_EQ(test_support::read_file(skipping.work() / "skipped"), "1.5\n");
    EXPECT_FALSE(fs::exists(skipping.kept("1.5.zip")));
    EXPECT_EQ(skipping.installed(), "program 1.4");
}

// update --background on|off keeps the choice and says so; anything else is refused with 2;
// update --status names it.
TEST(BackgroundRun, TheCommandSetsTheChoiceAndTheStatusNamesIt) {
    UpdaterRun run;
    run.command = Command::background;
    run.chosen_background = "on";
    run.go("", "127.0.0.1:9");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.frontend.events.back(), "message Updates im Hintergrund: an");
    EXPECT_EQ(test_support::read_file(run.dir.path() / ".kolbrin-update" / "background-updates"), "on\n");

    run.command = Command::status;
    run.frontend = {};
    run.go("", "127.0.0.1:9");
    ASSERT_FALSE(run.frontend.events.empty());
    EXPECT_NE(run.frontend.events.back().find("Updates im Hintergrund: an (vom Benutzer gewählt)"),
              std::string::npos)
        << run.frontend.events.back();

    run.command = Command::background;
    run.chosen_background = "maybe";
    run.frontend = {};
    run.go("", "127.0.0.1:9");
    EXPECT_EQ(run.exit_status, command_invalid);
    EXPECT_EQ(run.frontend.events.back(), "message Ungültiger Wert 'maybe': on oder off");
    EXPECT_EQ(test_support::read_file(run.dir.path() / ".kolbrin-update" / "background-updates"), "on\n");
}

// A run that installed nothing stays while this installation's Kolbrin runs: after the interval
// (24 hours, or a policy's) a new run of its own checks, carrying the version answered Später; it
// ends once Kolbrin ends; a run that installed does not stay.
TEST(BackgroundRun, StaysWhileKolbrinRunsAndChecksAgainAfterTheInterval) {
    BackgroundRun later;
    later.run.frontend.update_answers = {UpdateAnswer::cancel};
    later.go("1.5", response(program_archive("1.5")));
    EXPECT_EQ(later.run.system.stay_waits, (std::vector<std::chrono::milliseconds>{std::chrono::hours(24)}));
    EXPECT_EQ(later.run.system.updater_starts,
              (std::vector<std::vector<std::string>>{{"--recheck", "1.5", "1.4"}}));
    // The lock of the stay is free again for the run it started.
    EXPECT_NO_THROW(install::FileLock((later.work() / "background").string()));

    BackgroundRun ends; // nothing new; Kolbrin ends after five hours; a policy's interval
    ends.run.policies.check_interval_hours = 6;
    ends.run.system.installation_runs_for = std::chrono::hours(5);
    const auto started = ends.run.frontend.clock;
    ends.go("1.4");
    EXPECT_EQ(ends.run.system.stay_waits, (std::vector<std::chrono::milliseconds>{std::chrono::hours(6)}));
    EXPECT_TRUE(ends.run.system.updater_starts.empty());
    EXPECT_GE(ends.run.frontend.clock - started, std::chrono::hours(5));
    EXPECT_NE(ends.log().find("Kolbrin! läuft nicht mehr: der Updater im Hintergrund endet"),
              std::string::npos);

    BackgroundRun installs;
    installs.run.frontend.update_answers = {UpdateAnswer::ok};
    installs.go("1.5", response(program_archive("1.5")));
    EXPECT_EQ(installs.installed(), "program 1.5");
    EXPECT_TRUE(installs.run.system.stay_waits.empty()) << "Kolbrin was restarted: nothing to stay for";
}

// The run a stay started checks as any run: the version answered Später in the stay is not asked
// again (its download stays kept); a higher one is prepared and asked at once.
TEST(BackgroundRun, TheNextCheckOfAStayAsksOnlyAboutWhatItWasNotAskedBefore) {
    BackgroundRun b;
    b.run.frontend.update_answers = {UpdateAnswer::cancel};
    b.go("1.5", response(program_archive("1.5")));
    ASSERT_TRUE(fs::exists(b.kept("1.5.zip")));

    b.run.frontend = {};
    b.run.recheck = "1.5";
    b.run.system.updater_starts.clear();
    b.go("1.5");
    EXPECT_TRUE(b.run.frontend.questions.empty());
    EXPECT_FALSE(asks(b.run.frontend.events));
    EXPECT_TRUE(fs::exists(b.kept("1.5.zip")));
    EXPECT_EQ(b.run.system.updater_starts,
              (std::vector<std::vector<std::string>>{{"--recheck", "1.5", "1.4"}}));

    b.run.frontend = {};
    b.run.frontend.update_answers = {UpdateAnswer::cancel};
    b.go("1.6", response(program_archive("1.6")));
    ASSERT_EQ(b.run.frontend.questions.size(), 1u);
    EXPECT_EQ(b.run.frontend.questions[0].text.substr(0, 24), "Kolbrin! 1.6 ist bereit.");
    EXPECT_TRUE(fs::exists(b.kept("1.6.zip")));
    EXPECT_FALSE(fs::exists(b.kept("1.5.zip")));
}

// While one run stays, a second one started by another Kolbrin asks no server and shows nothing.
TEST(BackgroundRun, ASecondRunWhileOneStaysEndsAtOnce) {
    BackgroundRun b;
    fs::create_directories(b.work());
    const install::FileLock staying((b.work() / "background").string());
    b.server = std::make_unique<ScriptedServer>(std::vector<test_support::Script>{});
    b.run.go("1.4", b.server->host());
    EXPECT_TRUE(b.server->requests().empty());
    EXPECT_TRUE(b.run.frontend.questions.empty());
    EXPECT_FALSE(asks(b.run.frontend.events));
    EXPECT_TRUE(b.run.system.stay_waits.empty());
    EXPECT_NE(b.log().find("Ein Updater im Hintergrund bleibt schon"), std::string::npos) << b.log();
}

} // namespace
} // namespace kolbrin::app
