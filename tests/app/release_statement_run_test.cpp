// The run with the signed release statement: its version offered within its share, each refusal
// through the error display with nothing downloaded or stopped, and what the installation keeps
// from one run to the next.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/updatemain.hpp"
#include "base/sha256.hpp"
#include "support/file_tree.hpp"
#include "support/scripted_server.hpp"
#include "support/signed_release.hpp"
#include "support/test_signer.hpp"
#include "support/updater_run.hpp"
#include "support/zip_builder.hpp"
#include "update/release_check.hpp"
#include "update/release_statement.hpp"
#include "update/rollout.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::publisher;
using test_support::response;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;

using test_support::not_found;

using Statement = test_support::StatementText;
using test_support::program_archive;

// A run of an installation of 1.4 whose build trusts the publisher's statements, against a server
// that answers the version document with `newest`, the statement with `statement` and the
// notes' request (if any) with `notes`, and the archive's (if any) with `archive`.
struct StatementRun {
    UpdaterRun run;
    std::unique_ptr<ScriptedServer> server;

    explicit StatementRun(bool required = false) {
        run.system.statements = StatementTrust{{publisher().public_key()}, required};
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program 1.4"}});
    }
    void go(const std::string& newest, const std::string& statement, const std::string& archive = "",
            const std::string& notes = not_found) {
        server = std::make_unique<ScriptedServer>(std::vector<test_support::Script>{
            {Step::receive(), Step::send(response(newest)), Step::receive(), Step::send(statement),
             Step::receive(), Step::send(notes), Step::receive(),
             Step::send(archive.empty() ? not_found : response(archive))}});
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.go("1.4", server->host());
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const std::string& r : server->requests())
            if (!r.empty()) out.push_back(r.substr(0, r.find(" HTTP/1.1")));
        return out;
    }
    fs::path kept(const std::string& name) const { return run.dir.path() / ".kolbrin-update" / name; }
    void keep(const std::string& name, const std::string& text) const {
        fs::create_directories(kept(name).parent_path());
        test_support::write_tree(run.dir.path(), {{".kolbrin-update/" + name, text}});
    }
    std::string log() const { return test_support::read_file(run.dir.path() / "update.log"); }
    bool shown(const std::string& event) const {
        const auto& e = run.frontend.events;
        return std::find(e.begin(), e.end(), event) != e.end();
    }
};

// A version document that a stale copy froze at the installed version does not hold the
// installation back: the statement's version is installed, and the statement is kept.
TEST(ReleaseStatementRun, TheStatementsVersionIsInstalledAndTheStatementKept) {
    StatementRun s;
    const std::string statement = Statement{}.signed_text();
    s.go("1.4", response(statement), program_archive("1.5"));
    EXPECT_EQ(s.paths(), (std::vector<std::string>{"GET /kb/newest", "GET /kb/release", "GET /kb/1.5/notes",
                                                   "GET /kb/1.5/update.zip"}));
    EXPECT_EQ(test_support::read_file(s.run.dir.path() / "kolbrin.exe"), "program 1.5");
    EXPECT_TRUE(s.shown("confirm Ihre Version: 1.4\n\rAktuelle Version: 1.5\n\rUpdaten?"));
    EXPECT_EQ(update::parse_accepted_statement(test_support::read_file(s.kept("statement"))),
              (update::AcceptedStatement{7, base::sha256(statement)}));
    // A share of all needs no identifier: none is drawn.
    EXPECT_FALSE(fs::exists(s.kept("identifier")));
    EXPECT_NE(s.log().find("Das Versionsdokument nennt \"1.4\", es gilt die Versionsangabe"),
              std::string::npos)
        << s.log();
}

// Each refusal goes to the error display before anything is downloaded or stopped, and leaves
// what was kept as it was.
TEST(ReleaseStatementRun, ARefusedStatementStopsTheRunBeforeAnyDownload) {
    const test_support::TestSigner stranger;
    const std::string accepted_before =
        update::format_accepted_statement({7, base::sha256(Statement{}.signed_text())});
    const std::string older = "error Die Versionsangabe des Servers ist älter als die zuletzt angenommene.";
    const std::string gone = "error Der Server liefert keine signierte Versionsangabe mehr.";
    struct Case {
        const char* name;
        std::string answer; // to /kb/release
        std::string kept;   // the accepted statement before the run, if any
        bool required = false;
        std::string shown;
    };
    const Statement expired{.issued = -20 * 86400, .expires = -60};
    const Case cases[] = {
        {"expired", response(expired.signed_text()), "", false,
         "error Die Versionsangabe des Servers ist abgelaufen (gültig bis " +
             update::parse_release_statement(expired.signed_text())->expires_text + ")"},
        {"an older sequence replayed", response(Statement{.sequence = 6}.signed_text()), accepted_before,
         false, older},
        {"the same sequence with other bytes", response(Statement{.rollout = 50}.signed_text()),
         accepted_before, false, older},
        {"signed by an untrusted key", response(stranger.signed_statement(Statement{}.text())), "", false,
         "error Die Versionsangabe des Servers ist nicht gültig signiert."},
        {"an archive's signature moved onto it",
         response(publisher().signed_statement(Statement{}.text(), signature::full_archive_subject("1.5"))),
         "", false, "error Die Versionsangabe des Servers ist nicht gültig signiert."},
        {"none after one was accepted", not_found, accepted_before, false, gone},
        {"none where the build demands one", not_found, "", true, gone},
        {"another failure of its request", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
         "", false, "error HTTP/1.1 500 Internal Server Error."},
    };
    for (const Case& c : cases) {
        StatementRun s(c.required);
        if (!c.kept.empty()) s.keep("statement", c.kept);
        s.go("1.5", c.answer, program_archive("1.5"));
        EXPECT_EQ(s.run.frontend.events,
                  (std::vector<std::string>{"sleep 1000", "shown", "show Suche nach neuer Version", c.shown}))
            << c.name;
        EXPECT_EQ(s.paths(), (std::vector<std::string>{"GET /kb/newest", "GET /kb/release"})) << c.name;
        EXPECT_TRUE(s.run.stopped.empty()) << c.name;
        EXPECT_EQ(test_support::read_file(s.kept("statement")), c.kept) << c.name;
        EXPECT_EQ(test_support::read_file(s.run.dir.path() / "kolbrin.exe"), "program 1.4") << c.name;
    }
}

// Without a statement on the server and none accepted before, the version document decides as it
// always did; a statement issued in the future (a clock that runs late) is taken, and logged.
TEST(ReleaseStatementRun, WithoutOneOrIssuedAheadTheUpdateGoesOn) {
    {
        StatementRun s;
        s.go("1.5", not_found, program_archive("1.5"));
        EXPECT_EQ(test_support::read_file(s.run.dir.path() / "kolbrin.exe"), "program 1.5");
        EXPECT_FALSE(fs::exists(s.kept("statement")));
    }
    {
        StatementRun s;
        s.go("1.5", response(Statement{.issued = 3600}.signed_text()), program_archive("1.5"));
        EXPECT_EQ(test_support::read_file(s.run.dir.path() / "kolbrin.exe"), "program 1.5");
        EXPECT_NE(s.log().find("die Uhr dieses Rechners geht wohl nach"), std::string::npos) << s.log();
    }
}

// The archive is fetched and checked under the statement's version: an archive of another
// version served there is refused like any unsigned one, with nothing stopped.
TEST(ReleaseStatementRun, AStatementForAnotherVersionThanTheArchivesIsRefusedAtTheArchive) {
    StatementRun s;
    s.go("1.5", response(Statement{.version = "1.6"}.signed_text()), program_archive("1.5"));
    EXPECT_EQ(s.paths(), (std::vector<std::string>{"GET /kb/newest", "GET /kb/release", "GET /kb/1.6/notes",
                                                   "GET /kb/1.6/update.zip"}));
    EXPECT_TRUE(s.shown("message unbekannter Fehler"));
    EXPECT_TRUE(s.run.stopped.empty());
    EXPECT_EQ(test_support::read_file(s.run.dir.path() / "kolbrin.exe"), "program 1.4");
}

// Identifiers inside and outside a share of `share` for version 1.5.
std::pair<std::string, std::string> identifiers_at(std::uint32_t share) {
    std::string inside, outside;
    for (int i = 0; inside.empty() || outside.empty(); ++i) {
        const std::string id = base::to_hex(base::sha256(std::to_string(i))).substr(0, 32);
        (update::offered(id, "1.5", share) ? inside : outside) = id;
    }
    return {inside, outside};
}

const std::vector<std::string> no_new_version = {"sleep 1000",
                                                 "shown",
                                                 "show Suche nach neuer Version",
                                                 "show Keine neue Version (3)",
                                                 "sleep 1000",
                                                 "show Keine neue Version (2)",
                                                 "sleep 1000",
                                                 "show Keine neue Version (1)",
                                                 "sleep 1000",
                                                 "close (status Keine neue Version (0))"};

// An installation outside the share sees no new version, run after run, and one inside it is
// offered the release; a share of 0 pulls it from everybody. The identifier is drawn once and kept.
TEST(ReleaseStatementRun, TheShareDecidesWhoIsOffered) {
    const auto [inside, outside] = identifiers_at(5'000);
    for (int run = 0; run < 2; ++run) {
        StatementRun s;
        s.keep("identifier", outside);
        s.go("1.5", response(Statement{.rollout = 50}.signed_text()), program_archive("1.5"));
        EXPECT_EQ(s.run.frontend.events, no_new_version);
        EXPECT_EQ(s.paths(), (std::vector<std::string>{"GET /kb/newest", "GET /kb/release"}));
        EXPECT_NE(s.log().find("wird schrittweise an 50 % der Installationen verteilt"), std::string::npos)
            << s.log();
        EXPECT_EQ(test_support::read_file(s.kept("identifier")), outside);
    }
    {
        StatementRun s;
        s.keep("identifier", inside);
        s.go("1.5", response(Statement{.rollout = 50}.signed_text()), program_archive("1.5"));
        EXPECT_EQ(test_support::read_file(s.run.dir.path() / "kolbrin.exe"), "program 1.5");
    }
    {
        StatementRun s;
        s.keep("identifier", inside);
        s.go("1.5", response(Statement{.rollout = 0}.signed_text()), program_archive("1.5"));
        EXPECT_EQ(s.run.frontend.events, no_new_version);
        EXPECT_NE(s.log().find("wird zurzeit niemandem angeboten (Anteil 0 %)"), std::string::npos)
            << s.log();
    }
    // Without one, an identifier is drawn and kept; a damaged one is drawn anew.
    for (const std::string before : {"", "not an identifier"}) {
        StatementRun s;
        if (!before.empty()) s.keep("identifier", before);
        s.go("1.5", response(Statement{.rollout = 50}.signed_text()), program_archive("1.5"));
        const std::string drawn = test_support::read_file(s.kept("identifier"));
        EXPECT_TRUE(update::is_rollout_identifier(drawn)) << drawn;
        EXPECT_EQ(test_support::read_file(s.run.dir.path() / "kolbrin.exe"),
                  update::offered(drawn, "1.5", 5'000) ? "program 1.5" : "program 1.4");
    }
}

} // namespace
} // namespace kolbrin::app
