// The offer: the verified notes of the versions above the installed one, the size of what this
// installation downloads, the three answers; a skipped version not offered again unless the user
// asks, a higher one is published or the skipped one becomes important; and notes that do not
// verify never shown, the update going on as without them.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/system.hpp"
#include "base/sha256.hpp"
#include "install/record.hpp"
#include "support/file_tree.hpp"
#include "support/scripted_server.hpp"
#include "support/signed_release.hpp"
#include "support/test_signer.hpp"
#include "support/updater_run.hpp"
#include "support/zip_builder.hpp"
#include "update/release_notes.hpp"
#include "update/release_statement.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::publisher;
using test_support::response;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;

using test_support::not_found;

std::string statement_for(const std::string& version) {
    return test_support::StatementText{.version = version, .sequence = 1}.signed_text();
}

using test_support::program_archive;

// The notes of `version` as the publisher writes them: what is new in it and in 1.5 and 1.4
// before it, the full archive of 5,432,100 bytes and a delta from 1.4 of 1,234,567.
update::ReleaseNotes notes_of(const std::string& version, bool important = false) {
    update::ReleaseNotes notes;
    notes.version = version;
    notes.important = important;
    notes.full_size = 5'432'100;
    notes.deltas = {{"1.3", 999}, {"1.4", 1'234'567}};
    notes.sections = {{version, {"Schneller beim Start.", "", "- Druckt wieder"}},
                      {"1.5", {"- Neue Vorlagen"}},
                      {"1.4", {"Alt."}}};
    return notes;
}

std::string signed_notes(const update::ReleaseNotes& notes) {
    return publisher().signed_statement(update::release_notes_text(notes),
                                        update::notes_subject(notes.version));
}

// A run of an installation of 1.4 whose build checks signatures, offered `version` by the
// statement, its notes' request answered with `notes`, and the archive served after it.
struct OfferRun {
    UpdaterRun run;
    std::unique_ptr<ScriptedServer> server;

    OfferRun() { prepare(run); }
    static void prepare(UpdaterRun& r) {
        r.system.statements = StatementTrust{{publisher().public_key()}, false};
        test_support::write_tree(r.dir.path(), {{"kolbrin.exe", "program 1.4"}});
    }
    // The run of `argument`; the answers scripted beforehand.
    void go(const std::string& version, const std::string& notes, const std::string& argument = "1.4") {
        server = std::make_unique<ScriptedServer>(std::vector<test_support::Script>{
            {Step::receive(), Step::send(response(version)), Step::receive(),
             Step::send(response(statement_for(version))), Step::receive(), Step::send(notes),
             Step::receive(), Step::send(response(program_archive(version)))}});
        run.go(argument, server->host());
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const std::string& r : server->requests())
            if (!r.empty()) out.push_back(r.substr(0, r.find(" HTTP/1.1")));
        return out;
    }
    std::string log() const { return test_support::read_file(run.dir.path() / "update.log"); }
    std::string installed() const { return test_support::read_file(run.dir.path() / "kolbrin.exe"); }
    std::string skipped() const {
        return test_support::read_file(run.dir.path() / ".kolbrin-update" / "skipped");
    }
};

const std::string question_text = "Ihre Version: 1.4\n\rAktuelle Version: 1.6\n\rUpdaten?";

// The notes of 1.6 and 1.5 (not of the installed 1.4), newest first, the delta's size, three
// answers; the record's version, where there is one, decides what counts as installed; a build
// that takes no deltas forecasts the full archive.
TEST(Offer, TheNotesAboveTheInstalledVersionAndTheSizeOfItsDownload) {
    {
        OfferRun o;
        o.run.system.deltas = true;
        o.run.frontend.update_answers = {UpdateAnswer::cancel};
        o.go("1.6", response(signed_notes(notes_of("1.6"))));
        ASSERT_EQ(o.run.frontend.questions.size(), 1u);
        const UpdateQuestion& q = o.run.frontend.questions[0];
        EXPECT_EQ(q.text, question_text);
        EXPECT_EQ(q.notes, (std::vector<UpdateQuestion::Notes>{
                               {"1.6", {"Schneller beim Start.", "", "- Druckt wieder"}},
                               {"1.5", {"- Neue Vorlagen"}}}));
        EXPECT_EQ(q.size, "Größe des Downloads: 1,2 MB");
        EXPECT_TRUE(q.skippable);
        EXPECT_EQ(o.paths(),
                  (std::vector<std::string>{"GET /kb/newest", "GET /kb/release", "GET /kb/1.6/notes"}));
        EXPECT_NE(o.log().find("Neuigkeiten zu Version \"1.6\" angenommen: 3 Abschnitte"), std::string::npos)
            << o.log();
        EXPECT_NE(o.log().find("Update abgelehnt"), std::string::npos);
        EXPECT_FALSE(fs::exists(o.run.dir.path() / ".kolbrin-update" / "skipped"));
    }
    {
        OfferRun o;
        install::Record record;
        record.version = "1.5";
        record.files = {{"kolbrin.exe", 11, true, base::sha256("program 1.4")}};
        fs::create_directories(o.run.dir.path() / ".kolbrin-update");
        test_support::write_tree(o.run.dir.path(),
                                 {{".kolbrin-update/installed", install::format_record(record)}});
        o.go("1.6", response(signed_notes(notes_of("1.6"))));
        ASSERT_EQ(o.run.frontend.questions.size(), 1u);
        const UpdateQuestion& q = o.run.frontend.questions[0];
        ASSERT_EQ(q.notes.size(), 1u);
        EXPECT_EQ(q.notes[0].version, "1.6");
        EXPECT_EQ(q.size, "Größe des Downloads: 5,4 MB") << "a build without deltas downloads the archive";
    }
}

// Notes that cannot be had or do not verify are never shown: the question as without them, the
// reason in the log, and the update installs.
TEST(Offer, NotesThatDoNotVerifyAreNotShownAndTheUpdateGoesOn) {
    const test_support::TestSigner stranger;
    const std::string good = update::release_notes_text(notes_of("1.6"));
    struct Case {
        const char* name;
        std::string answer;
        std::string logged;
    };
    const Case cases[] = {
        {"none on the server", not_found, "Der Server hat keine Neuigkeiten zu Version \"1.6\""},
        {"a server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
         "Neuigkeiten zu Version \"1.6\" nicht erhalten"},
        {"signed by a stranger", response(stranger.signed_statement(good, update::notes_subject("1.6"))),
         "nicht angezeigt: "},
        {"another version's", response(signed_notes(notes_of("1.5"))), "nicht angezeigt: "},
        {"signed as a release statement", response(publisher().signed_statement(good)), "nicht angezeigt: "},
        {"changed after signing", response([&] {
             std::string t = signed_notes(notes_of("1.6"));
             t.replace(t.find("Schneller"), 9, "Langsamer");
             return t;
         }()),
         "nicht angezeigt: "},
        {"cut off", response(signed_notes(notes_of("1.6")).substr(0, good.size() - 10)), "nicht angezeigt: "},
    };
    for (const Case& c : cases) {
        OfferRun o;
        o.run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        o.go("1.6", c.answer);
        ASSERT_EQ(o.run.frontend.questions.size(), 1u) << c.name;
        const UpdateQuestion& q = o.run.frontend.questions[0];
        EXPECT_EQ(q.text, question_text) << c.name;
        EXPECT_TRUE(q.notes.empty()) << c.name;
        EXPECT_TRUE(q.size.empty()) << c.name;
        EXPECT_TRUE(q.skippable) << c.name;
        EXPECT_NE(o.log().find(c.logged), std::string::npos) << c.name << "\n" << o.log();
        EXPECT_EQ(o.installed(), "program 1.6") << c.name;
    }
}

// Überspringen keeps the version and downloads nothing; the next run says "Keine neue Version";
// 1.60 is the same version; a higher one is offered, and so is the skipped one once it is marked
// important (without Überspringen then); the user's own check offers it too, and OK there clears
// the skip.
TEST(Offer, ASkippedVersionIsNotOfferedAgainUnlessItMustBe) {
    OfferRun o;
    o.run.frontend.update_answers = {UpdateAnswer::skip};
    o.go("1.6", response(signed_notes(notes_of("1.6"))));
    EXPECT_EQ(o.paths(),
              (std::vector<std::string>{"GET /kb/newest", "GET /kb/release", "GET /kb/1.6/notes"}));
    EXPECT_EQ(o.skipped(), "1.6\n");
    EXPECT_EQ(o.installed(), "program 1.4");
    EXPECT_EQ(o.run.frontend.events.back(), "close (status Schließe Anwendung (0))");

    const auto next = [&](const std::string& version, const update::ReleaseNotes& notes, bool asked = false) {
        auto r = std::make_unique<OfferRun>();
        fs::create_directories(r->run.dir.path() / ".kolbrin-update");
        fs::copy(o.run.dir.path() / ".kolbrin-update" / "skipped",
                 r->run.dir.path() / ".kolbrin-update" / "skipped");
        r->run.asked_by_user = asked;
        r->run.frontend.update_answers = {UpdateAnswer::cancel};
        r->go(version, response(signed_notes(notes)));
        return r;
    };
    {
        auto r = next("1.6", notes_of("1.6"));
        EXPECT_TRUE(r->run.frontend.questions.empty());
        EXPECT_NE(std::find(r->run.frontend.events.begin(), r->run.frontend.events.end(),
                            "show Keine neue Version (3)"),
                  r->run.frontend.events.end());
        EXPECT_NE(r->log().find("Version 1.6 übersprungen"), std::string::npos) << r->log();
    }
    {
        auto r = next("1.60", notes_of("1.60"));
        EXPECT_TRUE(r->run.frontend.questions.empty()) << "1.60 is the skipped 1.6";
    }
    {
        auto r = next("1.7", notes_of("1.7"));
        ASSERT_EQ(r->run.frontend.questions.size(), 1u);
        EXPECT_TRUE(r->run.frontend.questions[0].skippable);
        EXPECT_EQ(r->skipped(), "1.6\n");
    }
    {
        auto r = next("1.6", notes_of("1.6", true));
        ASSERT_EQ(r->run.frontend.questions.size(), 1u);
        EXPECT_FALSE(r->run.frontend.questions[0].skippable);
    }
    {
        auto r = next("1.6", notes_of("1.6"), true);
        ASSERT_EQ(r->run.frontend.questions.size(), 1u);
        EXPECT_EQ(r->skipped(), "") << "Abbrechen in the user's own check clears the skip";
        EXPECT_NE(r->log().find("Version \"1.6\" wird nicht mehr übersprungen"), std::string::npos)
            << r->log();
    }
}

// The administrators' policies over the offer: AllowSkip 0 takes Überspringen away and lets no
// earlier skip count; MaximumVersion offers nothing above it (compared as numbers) while the server
// names only a higher newest.
TEST(Offer, PoliciesTakeTheSkipAwayAndHoldAVersion) {
    OfferRun no_skip;
    fs::create_directories(no_skip.run.dir.path() / ".kolbrin-update");
    test_support::write_tree(no_skip.run.dir.path(), {{".kolbrin-update/skipped", "1.6\n"}});
    no_skip.run.policies.allow_skip = false;
    no_skip.run.frontend.update_answers = {UpdateAnswer::cancel};
    no_skip.go("1.6", response(signed_notes(notes_of("1.6"))));
    ASSERT_EQ(no_skip.run.frontend.questions.size(), 1u);
    EXPECT_FALSE(no_skip.run.frontend.questions[0].skippable);

    struct Case {
        const char* highest;
        bool offered;
    } cases[] = {{"1.5", false}, {"1.6", true}, {"1.60", true}, {"1.10", false}, {"2", true}};
    for (const Case& c : cases) {
        OfferRun held;
        held.run.policies.maximum_version = c.highest;
        held.run.frontend.update_answers = {UpdateAnswer::cancel};
        held.go("1.6", response(signed_notes(notes_of("1.6"))));
        EXPECT_EQ(held.run.frontend.questions.size(), c.offered ? 1u : 0u) << c.highest;
        if (!c.offered) {
            EXPECT_NE(held.log().find("eine Richtlinie lässt höchstens Version \"" + std::string(c.highest) +
                                      "\" zu"),
                      std::string::npos)
                << held.log();
        }
    }
}

// A skip that cannot be kept is logged only: no error box, and the version is offered again.
TEST(Offer, ASkipThatCannotBeKeptIsLoggedAndTheVersionOfferedAgain) {
    for (int run = 0; run < 2; ++run) {
        OfferRun o;
        fs::create_directories(o.run.dir.path() / ".kolbrin-update" / "skipped");
        o.run.frontend.update_answers = {UpdateAnswer::skip};
        o.go("1.6", response(signed_notes(notes_of("1.6"))));
        ASSERT_EQ(o.run.frontend.questions.size(), 1u) << run;
        for (const std::string& e : o.run.frontend.events)
            EXPECT_FALSE(e.starts_with("error") || e.starts_with("message")) << e;
        EXPECT_NE(o.log().find("Die übersprungene Version \"1.6\" kann nicht vermerkt werden"),
                  std::string::npos)
            << o.log();
    }
}

// "update --check VERSION" is a run for VERSION that the user asked for.
TEST(Offer, TheCheckSwitchNamesTheVersionAfterIt) {
    const Settings asked =
        settings_from({"--check", "1.4"}, "/opt/kolbrin/", "127.0.0.1:8080", "", false, "", "");
    EXPECT_EQ(asked.argument1, "1.4");
    EXPECT_TRUE(asked.asked_by_user);
    const Settings plain = settings_from({"1.4"}, "/opt/kolbrin/", "127.0.0.1:8080", "", false, "", "");
    EXPECT_EQ(plain.argument1, "1.4");
    EXPECT_FALSE(plain.asked_by_user);
}

} // namespace
} // namespace kolbrin::app
