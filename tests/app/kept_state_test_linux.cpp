// Linux only: what the updater keeps from one run to the next, against what may be planted in its
// names: a named pipe never blocks the run (an open of one waits for a writer), and counts as none
// (kept files) or as a log that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/updatemain.hpp"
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
        EXPECT_EQ(run.frontend.events.back(), "close (status Keine neue Version (0))") << name;
    }
}

} // namespace
} // namespace kolbrin::app
