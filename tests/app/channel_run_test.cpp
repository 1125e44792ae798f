// The run of an installation that follows a channel: stable's statement and the channel's, each
// judged on its own, the higher version that either offers installed; a channel that fails, in any
// way, leaves stable's verdict standing; nothing ever goes down.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/updatemain.hpp"
#include "base/sha256.hpp"
#include "support/file_tree.hpp"
#include "support/scripted_server.hpp"
#include "support/signed_release.hpp"
#include "support/test_signer.hpp"
#include "support/updater_run.hpp"
#include "update/release_check.hpp"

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
using Statement = test_support::StatementText;

// An installation of `installed` whose build trusts the publisher's statements, on `channel` (kept
// as the user's choice, none for stable), against a server that answers the version document,
// stable's statement, the channel's statement (where one is asked), the notes (none) and the
// archive of whatever version is asked.
struct ChannelRun {
    UpdaterRun run;
    std::unique_ptr<ScriptedServer> server;
    std::string installed;

    ChannelRun(const std::string& installed_version, const std::string& channel)
        : installed(installed_version) {
        run.system.statements = StatementTrust{{publisher().public_key()}, false};
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program " + installed}});
        if (!channel.empty()) keep("channel", channel + "\n");
    }
    void keep(const std::string& name, const std::string& text) const {
        fs::create_directories(run.dir.path() / ".kolbrin-update");
        test_support::write_tree(run.dir.path(), {{".kolbrin-update/" + name, text}});
    }
    std::string kept(const std::string& name) const {
        return test_support::read_file(run.dir.path() / ".kolbrin-update" / name);
    }
    // `stable` and `own`: the answers to the two statements' requests; `archive_of`: the version
    // whose archive the server has.
    void go(const std::string& stable, const std::string& own, const std::string& archive_of) {
        std::vector<Step> steps{Step::receive(), Step::send(response("1.5")), Step::receive(),
                                Step::send(stable)};
        if (!own.empty()) {
            steps.push_back(Step::receive());
            steps.push_back(Step::send(own));
        }
        for (const std::string& answer : {not_found, response(program_archive(archive_of))}) {
            steps.push_back(Step::receive());
            steps.push_back(Step::send(answer));
        }
        server = std::make_unique<ScriptedServer>(std::vector<test_support::Script>{steps});
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.go(installed, server->host());
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const std::string& r : server->requests())
            if (!r.empty()) out.push_back(r.substr(0, r.find(" HTTP/1.1")));
        return out;
    }
    std::string program() const { return test_support::read_file(run.dir.path() / "kolbrin.exe"); }
    std::string log() const { return test_support::read_file(run.dir.path() / "update.log"); }
};

std::string stable_offers(const std::string& version, std::uint64_t sequence = 7) {
    return response(Statement{.version = version, .sequence = sequence}.signed_text());
}
std::string beta_offers(const std::string& version, std::uint64_t sequence = 3) {
    return response(Statement{.version = version, .sequence = sequence, .channel = "beta"}.signed_text());
}

TEST(ChannelRun, TheHigherVersionEitherStatementOffersIsInstalled) {
    const std::string kept_beta = update::format_accepted_statement(
        {5, base::sha256(Statement{.version = "1.6", .sequence = 5, .channel = "beta"}.signed_text())});
    struct Case {
        const char* name;
        std::string stable, beta;
        std::string installed; // the program afterwards
        std::string kept_before = "";
    };
    const Statement expired{.version = "1.6", .issued = -20 * 86400, .expires = -60, .channel = "beta"};
    const Case cases[] = {
        {"beta ahead", stable_offers("1.5"), beta_offers("1.6"), "program 1.6"},
        {"a newer stable release reaches beta", stable_offers("1.7"), beta_offers("1.6"), "program 1.7"},
        {"beta pulled", stable_offers("1.5"),
         response(Statement{.version = "1.6", .sequence = 3, .rollout = 0, .channel = "beta"}.signed_text()),
         "program 1.5"},
        {"beta expired", stable_offers("1.5"), response(expired.signed_text()), "program 1.5"},
        {"beta replayed", stable_offers("1.5"), beta_offers("1.6", 4), "program 1.5", kept_beta},
        {"beta missing", stable_offers("1.5"), not_found, "program 1.5"},
        {"beta's version under stable's subject", stable_offers("1.5"),
         response(Statement{.version = "1.6", .sequence = 3}.signed_text()), "program 1.5"},
        {"beta failing", stable_offers("1.5"),
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", "program 1.5"},
    };
    for (const Case& c : cases) {
        ChannelRun r("1.4", "beta");
        if (!c.kept_before.empty()) r.keep("statement-beta", c.kept_before);
        const std::string version = c.installed.substr(8);
        r.go(c.stable, c.beta, version);
        EXPECT_EQ(r.program(), c.installed) << c.name << "\n" << r.log();
        EXPECT_EQ(r.paths(), (std::vector<std::string>{
                                 "GET /kb/newest", "GET /kb/release", "GET /kb/channels/beta/release",
                                 "GET /kb/" + version + "/notes", "GET /kb/" + version + "/update.zip"}))
            << c.name;
        // The question names the channel beside the version, not in its text.
        ASSERT_EQ(r.run.frontend.questions.size(), 1u) << c.name;
        EXPECT_EQ(r.run.frontend.questions[0].channel, "Kanal: beta") << c.name;
        EXPECT_EQ(r.run.frontend.questions[0].text.find("beta"), std::string::npos) << c.name;
        // Stable's statement is kept as older updaters read it; beta's beside it, only where accepted.
        EXPECT_EQ(update::parse_accepted_statement(r.kept("statement"))->sequence, 7u) << c.name;
        const bool beta_accepted = c.installed == "program 1.6" || c.name == std::string("beta pulled") ||
                                   c.name == std::string("a newer stable release reaches beta");
        EXPECT_EQ(r.kept("statement-beta"),
                  beta_accepted ? update::format_accepted_statement(
                                      {3, base::sha256(c.beta.substr(c.beta.find("\r\n\r\n") + 4))})
                                : c.kept_before)
            << c.name;
    }
}

// Stable's statement is judged as it always was: one signed for a channel does not pass as
// stable's; an installation on stable never asks for a channel's.
TEST(ChannelRun, StablesStatementIsJudgedAsBefore) {
    ChannelRun beta_signed("1.4", "");
    beta_signed.go(beta_offers("1.6"), "", "1.6");
    EXPECT_EQ(beta_signed.program(), "program 1.4");
    EXPECT_EQ(beta_signed.paths(), (std::vector<std::string>{"GET /kb/newest", "GET /kb/release"}));
    EXPECT_EQ(beta_signed.run.frontend.events.back(),
              "error Die Versionsangabe des Servers ist nicht gültig signiert.");

    ChannelRun on_stable("1.4", "stable");
    on_stable.go(stable_offers("1.5"), "", "1.5");
    EXPECT_EQ(on_stable.program(), "program 1.5");
    EXPECT_EQ(on_stable.run.frontend.questions.at(0).channel, "");
}

// A policy's channel goes over the user's choice (here stable).
TEST(ChannelRun, APolicysChannelGoesOverTheUsers) {
    ChannelRun r("1.4", "stable");
    r.run.policies.channel = "beta";
    r.go(stable_offers("1.5"), beta_offers("1.6"), "1.6");
    EXPECT_EQ(r.program(), "program 1.6");
    EXPECT_EQ(r.run.frontend.questions.at(0).channel, "Kanal: beta");
}

// Leaving a channel never goes down: an installation of 1.6 (from beta) switched to stable, where
// 1.5 is the newest, is offered nothing; nor is one on beta whose channel fell behind stable's.
TEST(ChannelRun, LeavingAChannelNeverGoesDown) {
    ChannelRun left("1.6", "stable");
    left.go(stable_offers("1.5"), "", "1.5");
    EXPECT_EQ(left.program(), "program 1.6");
    EXPECT_TRUE(left.run.frontend.questions.empty());
    EXPECT_NE(left.log().find("Keine neue Version"), std::string::npos) << left.log();

    ChannelRun behind("1.6", "beta");
    behind.go(stable_offers("1.5"), beta_offers("1.6"), "1.6");
    EXPECT_EQ(behind.program(), "program 1.6");
    EXPECT_TRUE(behind.run.frontend.questions.empty());
}

} // namespace
} // namespace kolbrin::app
