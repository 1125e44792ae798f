/*
 * Drives whole updater runs against a scripted HTTP server and a temporary installation, then
 * compares the recorded events, process stops and starts, files and log with what is expected. A
 * typical test scripts the server's steps, queues the answers to the dialogs in
 * `run.frontend.answers`, calls `run.go` with the installed version and the server's address, and
 * reads the recordings afterwards. Answers, hooks, the file system and the simulated Kolbrin have
 * to be set before `go`, because that one call carries out the run. The event lists at the top are
 * shared, so a changed status text shows up in many tests at once. The last two tests call text
 * and command-line helpers directly.
 */
#include "app/updatemain.hpp"

#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "base/failure.hpp"
#include "net/net_failure.hpp"
#include "signature/update_signature.hpp"
#include "support/faulty_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_signer.hpp"
#include "support/transcript.hpp"
#include "support/updater_run.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::FakeKolbrin;
using test_support::publisher;
using test_support::RecordingFrontend;
using test_support::response;
using test_support::Script;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;

// The countdown is 2 s on the front end's clock: two sleeps of 1000 ms, with the zero shown as the
// status at the close instead of a line of its own. Tests that compute times, such as the one for
// the watch after Abbrechen, count on these 2 s.
const std::vector<std::string> closing_countdown = {"show Schließe Anwendung (2)", "sleep 1000",
                                                    "show Schließe Anwendung (1)", "sleep 1000",
                                                    "close (status Schließe Anwendung (0))"};

// A run through both dialogs up to the stop of the main program.
const std::vector<std::string> up_to_the_stop = {
    "sleep 1000",
    "shown",
    "show Suche nach neuer Version",
    "confirm Ihre Version: 1.4\n\rAktuelle Version: 1.5\n\rUpdaten?",
    "show Lade neue Version",
    "confirm Kolbrin! muss geschlossen werden\n\rOK?",
    "show Schließe Kolbrin!",
    "sleep 1000"};

// Joins event lists so that a test can write its expectation as shared parts plus its own lines.
// The left side is taken by value and extended, which leaves the shared constants unchanged. It
// has to be declared before `successful_run`, whose initializer uses it.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A run through both dialogs to a successful update and the closing countdown.
const std::vector<std::string> successful_run =
    up_to_the_stop +
    std::vector<std::string>{"show Entpacke neue Version", "sleep 1000", "show Starte Kolbrin!", "sleep 1000",
                             "show Update erfolgreich",    "sleep 1000"} +
    closing_countdown;

// The two entries hold 11 bytes each, "new program" and "Version 1.5". `prepared_total` further
// down is their sum, 22, so a change of either text needs a change there as well.
const std::string unsigned_archive = test_support::build_zip(
    {{.name = "kolbrin.exe", .data = "new program"}, {.name = "data/readme.txt", .data = "Version 1.5"}});
// The signature covers the version too: the same bytes signed as "1.4" are refused below when the
// server offers 1.5. Initialization within one source file runs from top to bottom, so
// `unsigned_archive` is complete when it is signed here.
const std::string archive = publisher().signed_archive(unsigned_archive, "1.5");

TEST(UpdateRun, NoArgumentAsksToStartFromKolbrin) {
    UpdaterRun run;
    run.go("", "127.0.0.1:9"); // nothing listens there, and nothing may be asked
    // Comparing the full list also proves an absence: had the run begun its check, "show Suche
    // nach neuer Version" would stand right after "shown".
    EXPECT_EQ(
        run.frontend.events,
        (std::vector<std::string>{"sleep 1000", "shown", "show Bitte über Kolbrin! starten", "sleep 2000"} +
         closing_countdown));
}

TEST(UpdateRun, NoNewVersion) {
    // The pairs fix that versions compare as decimal numbers. "2.0" equals "2", and "1.10" is 1.1
    // and thus lower than 1.9, although a comparison part by part would find 10 greater than 9 and
    // offer it. The last pair is a server that is simply behind.
    for (auto [installed, newest] :
         {std::pair{"2.0", "2"}, std::pair{"1.9", "1.10"}, std::pair{"1.5", "1.4"}}) {
        ScriptedServer server({{Step::receive(), Step::send(response(newest))}});
        UpdaterRun run;
        run.go(installed, server.host());
        EXPECT_EQ(run.frontend.events,
                  (std::vector<std::string>{
                      "sleep 1000", "shown", "show Suche nach neuer Version", "show Keine neue Version (3)",
                      "sleep 1000", "show Keine neue Version (2)", "sleep 1000",
                      "show Keine neue Version (1)", "sleep 1000", "close (status Keine neue Version (0))"}))
            << installed << " against " << newest;
    }
}

// A failure up to and including the comparison of versions ends in the error display, with no
// countdown and no close after it. Failures from the download on are handled differently: they
// appear as a message and the countdown follows, as the later tests show.
TEST(UpdateRun, UnguardedFailuresGoToTheErrorDisplay) {
    struct Case {
        std::string response;
        std::string installed;
        std::string error;
    };
    // The message gets a full stop at its end, see `with_full_stop`. In the second row the line
    // break sent by the server is part of the number's text and makes it invalid; in the third it
    // is the installed version that fails, for its decimal comma.
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "1.4", "HTTP/1.1 404 Not Found."},
        {response("1.5\r\n"), "1.4", "'1.5\r\n' ist kein gültiger Gleitkommawert."},
        {response("1.5"), "1,4", "'1,4' ist kein gültiger Gleitkommawert."},
    };
    for (const auto& c : cases) {
        ScriptedServer server({{Step::receive(), Step::send(c.response)}});
        UpdaterRun run;
        run.go(c.installed, server.host());
        // The window stays open with its first status; the run does not start again.
        EXPECT_EQ(run.frontend.events,
                  (std::vector<std::string>{"sleep 1000", "shown", "show Suche nach neuer Version",
                                            "error " + c.error}))
            << c.error;
    }
    UpdaterRun refused;
    std::uint16_t port;
    {
        // The listener is given a free port and gives it up at the end of the block. The number
        // outlives it, so the connection below goes to a port where nothing listens and is
        // refused; 10061 is the Winsock code for that.
        net::Listener probe;
        port = probe.port();
    }
    refused.go("1.4", "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(refused.frontend.events,
              (std::vector<std::string>{"sleep 1000", "shown", "show Suche nach neuer Version",
                                        "error " + net::socket_message(10061)}));
}

TEST(UpdateRun, AServerSettingOutsideTheGrammarIsRefusedBeforeAnyRequest) {
    // 99999 is beyond the highest TCP port, 65535, and the second setting has a colon with no port
    // after it. The display ends with the quote and gets no full stop, which agrees with the
    // "quoted'" row of the full stop test.
    for (const std::string setting : {"127.0.0.1:99999", "127.0.0.1:", ""}) {
        UpdaterRun run;
        run.go("1.4", setting);
        EXPECT_EQ(run.frontend.events,
                  (std::vector<std::string>{"sleep 1000", "shown", "show Suche nach neuer Version",
                                            "error Ungültige Serveradresse '" + setting + "'"}))
            << setting;
    }
}

// Each case goes one step past a bound on what a server may send. Both dialogs are answered with
// OK, so nothing but the refusal itself keeps the run from stopping Kolbrin and installing.
TEST(UpdateRun, ServersBeyondTheBoundsEndTheRunWithNothingStopped) {
    using namespace std::chrono_literals;
    const std::string head = "HTTP/1.1 200 OK\r\n";
    Script trickle = {Step::receive(), Step::send(response("1.5")), Step::receive(),
                      Step::send(head + "Content-Length: 1000000\r\n\r\n")};
    // Forty sends of 2 bytes, 25 ms apart, make 80 bytes in one second, of 1000000 announced. In a
    // window of 200 ms about 16 bytes arrive.
    for (int i = 0; i < 40; ++i) {
        trickle.push_back(Step::send("PK"));
        trickle.push_back(Step::wait(25ms));
    }
    struct Case {
        const char* name;
        Script script;
        std::string shown; // the failure's display
    };
    // The sizes lie just over the bounds: 65537 is 64 KiB plus one byte, and (4 << 20) + 1 is
    // 4194305, one byte over 4 MiB. The first three rows fail in the version request and expect
    // "error" with the cause; the others fail in the archive request and expect the general
    // "message unbekannter Fehler".
    const Case cases[] = {
        {"version document over 64 KiB",
         {Step::receive(), Step::send(response(std::string(65537, '1')))},
         "error " + std::string(net::message_body_too_large)},
        {"endless headers",
         {Step::receive(), Step::send(head + std::string(200 * 1024, 'X'))},
         "error " + std::string(net::message_line_too_long)},
        {"101 header lines",
         {Step::receive(), Step::send(head +
                                      [] {
                                          // Builds the 101 lines in a lambda that is called on the
                                          // spot, as a loop cannot stand inside the initializer.
                                          // Each line is short, so their number is what goes over
                                          // the bound and not the length of one line.
                                          std::string h;
                                          for (int i = 0; i < 101; ++i)
                                              h += "X: 1\r\n";
                                          return h;
                                      }() +
                                      "\r\n")},
         "error " + std::string(net::message_too_many_header_lines)},
        // Refused by its announced length: the server need not send the body.
        {"archive announced over the bound",
         {Step::receive(), Step::send(response("1.5")), Step::receive(),
          Step::send(head + "Content-Length: " + std::to_string((4 << 20) + 1) + "\r\n\r\nPK")},
         "message unbekannter Fehler"},
        {"archive to the close over the bound",
         {Step::receive(), Step::send(response("1.5")), Step::receive(),
          Step::send("HTTP/1.0 200 OK\r\n\r\n" + std::string((4 << 20) + 1, 'z')), Step::close()},
         "message unbekannter Fehler"},
        {"archive trickled below the floor", trickle, "message unbekannter Fehler"},
    };
    for (const auto& c : cases) {
        ScriptedServer server({c.script});
        UpdaterRun run;
        // The trickling script lasts about a second, so a window of 200 ms passes several times
        // before its end and the refusal has to come from the slow rate, not from the end of the
        // script.
        run.limits.http.body_window = 200ms;
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.go("1.4", server.host());
        const auto& events = run.frontend.events;
        // Looks for the failure anywhere in the events, because the rows end differently: after
        // "error" the list is over, after "message" the countdown still follows.
        EXPECT_NE(std::find(events.begin(), events.end(), c.shown), events.end()) << c.name;
        EXPECT_TRUE(run.stopped.empty()) << c.name;
        EXPECT_TRUE(run.started.empty()) << c.name;
        EXPECT_EQ(test_support::installed_tree(run.dir.path()), test_support::FileTree{}) << c.name;
    }
}

TEST(UpdateRun, CancelInEitherDialog) {
    const std::string first = "confirm Ihre Version: 1.4\n\rAktuelle Version: 1.5\n\rUpdaten?";
    const std::string second = "confirm Kolbrin! muss geschlossen werden\n\rOK?";
    {
        ScriptedServer server({{Step::receive(), Step::send(response("1.5"))}});
        // No answers are queued in this block, and the front end then answers the first dialog
        // with a cancel. The test of the undone version relies on the same default for its offer
        // of 1.6.
        UpdaterRun run;
        run.go("1.4", server.host());
        EXPECT_EQ(run.frontend.events,
                  (std::vector<std::string>{"sleep 1000", "shown", "show Suche nach neuer Version", first} +
                   closing_countdown));
        EXPECT_EQ(server.requests().size(), 1u); // nothing downloaded
    }
    {
        // One script serves one connection, so the version and the archive are requested over the
        // same one here. A second script would serve a second connection, as the test of the
        // broken download needs.
        ScriptedServer server(
            {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
        UpdaterRun run;
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::cancel};
        run.go("1.4", server.host());
        EXPECT_EQ(run.frontend.events,
                  (std::vector<std::string>{"sleep 1000", "shown", "show Suche nach neuer Version", first,
                                            "show Lade neue Version", second} +
                   closing_countdown));
        EXPECT_TRUE(run.stopped.empty());
        EXPECT_EQ(test_support::installed_tree(run.dir.path()), test_support::FileTree{});
    }
}

TEST(UpdateRun, DownloadFailuresAndUninstallableArchives) {
    // The signature is made over the wrong checksum and is therefore valid. The refusal has to
    // come from checking the entry itself, which a test with an unsigned archive would not reach.
    const std::string bad_crc = publisher().signed_archive(
        test_support::build_zip({{.name = "kolbrin.exe", .data = "x", .crc = 7}}), "1.5");
    // Flagged as encrypted, its CRC that of the bytes as stored: signed, and still refused.
    const std::string encrypted = publisher().signed_archive(
        test_support::build_zip({{.name = "kolbrin.exe", .data = "x", .method = 0, .flag = 1}}), "1.5");
    // Signs the same bytes for the same version as `archive`, with a signer other than the
    // publisher. The signer is the one difference, so a refusal shows that a well-formed signature
    // alone is not enough.
    const test_support::TestSigner stranger;
    std::string changed = archive;
    // Flips one bit and keeps the length, so the announced and the received size still agree and
    // the check of the contents has to notice it.
    changed[40] = static_cast<char>(changed[40] ^ 1);
    // Eight answers to the archive request, with one expected course: a message, the countdown,
    // and no second dialog although an OK for it is queued. The first element is written as a
    // `std::string` because a braced list in a range-for needs elements of one type, and
    // `response` returns strings.
    for (const std::string& second_response :
         {std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), response("<html>no zip</html>"),
          response(bad_crc), response(encrypted), response(unsigned_archive),
          response(publisher().signed_archive(unsigned_archive, "1.4")),
          response(stranger.signed_archive(unsigned_archive, "1.5")), response(changed)}) {
        ScriptedServer server(
            {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(second_response)}});
        UpdaterRun run;
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.go("1.4", server.host());
        EXPECT_EQ(run.frontend.events,
                  (std::vector<std::string>{"sleep 1000", "shown", "show Suche nach neuer Version",
                                            "confirm Ihre Version: 1.4\n\rAktuelle Version: 1.5\n\rUpdaten?",
                                            "show Lade neue Version", "message unbekannter Fehler"} +
                   closing_countdown));
        EXPECT_TRUE(run.stopped.empty())
            << "the main program was stopped for an archive that cannot be installed";
        EXPECT_TRUE(run.started.empty());
        EXPECT_EQ(test_support::installed_tree(run.dir.path()), test_support::FileTree{});
    }
}

TEST(UpdateRun, AnArchiveTheInstallationRefusesStopsNothing) {
    ScriptedServer server(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
    UpdaterRun run;
    run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
    // A directory where the archive's file goes, nothing recorded of it: refused while preparing,
    // before the second dialog, with the reason for the user.
    fs::create_directories(run.dir.path() / "kolbrin.exe");
    run.go("1.4", server.host());
    EXPECT_EQ(run.frontend.events,
              (std::vector<std::string>{
                   "sleep 1000", "shown", "show Suche nach neuer Version",
                   "confirm Ihre Version: 1.4\n\rAktuelle Version: 1.5\n\rUpdaten?", "show Lade neue Version",
                   "message Die installierte Datei (oder der Ordner) \"kolbrin.exe\" steht der "
                   "neuen Version im Weg."} +
               closing_countdown));
    EXPECT_TRUE(run.stopped.empty());
    // The trailing slash marks a directory in a file tree, with empty contents. The obstacle is
    // still there and nothing was added beside it, so the staging area has been removed too.
    EXPECT_EQ(test_support::installed_tree(run.dir.path()), (test_support::FileTree{{"kolbrin.exe/", ""}}));
}

// A file system that refuses every staged file its place in the installation.
class RefusingRenames : public test_support::FaultyFileSystem {
public:
    // Lets the moves that a rollback needs go through and refuses the forward ones, so a commit
    // fails and can still be undone.
    void rename(const std::string& from, const std::string& to) override {
        // A staged file is recognized by "new" in its source path, and a move into the
        // installation by a target outside the "kolbrin-update" area. A rename within that area,
        // or one that moves an old file aside into it, is passed on to the base class.
        if (from.find("new") != std::string::npos && to.find("kolbrin-update") == std::string::npos)
            throw install::SystemFailure("Umbenennen abgelehnt (Zugriff verweigert)", 5, false);
        FaultyFileSystem::rename(from, to);
    }
};

TEST(UpdateRun, AFaultWhileInstallingRestoresAndRestartsKolbrin) {
    // Every staged file is refused its place: the installation is restored and the old Kolbrin
    // started again.
    RefusingRenames files;
    ScriptedServer server(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
    UpdaterRun run;
    // The run keeps a pointer, not a copy. `files` is declared before `run` and so outlives it.
    run.file_system = &files;
    const test_support::FileTree old_tree = {{"kolbrin.exe", "old program"}, {"data/", ""}};
    test_support::write_tree(run.dir.path(), old_tree);
    run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
    run.go("1.4", server.host());
    // The failure comes before "show Entpacke neue Version", the line that follows
    // `up_to_the_stop` in `successful_run`. The user therefore sees the general message directly
    // after the pause of the stop, then the usual countdown.
    EXPECT_EQ(run.frontend.events,
              up_to_the_stop + std::vector<std::string>{"message unbekannter Fehler"} + closing_countdown);
    // One forced stop walks the processes three times and records each walk, so 3 stands for a
    // single stop and 6 would stand for two.
    EXPECT_EQ(run.stopped.size(), 3u);
    EXPECT_EQ(run.waited, std::vector<std::string>{"kolbrin.exe"});
    EXPECT_EQ(run.started.size(), 1u); // the restored version, with "dontupdate"
    EXPECT_EQ(test_support::installed_tree(run.dir.path()), old_tree);
}

TEST(UpdateRun, AnUnfinishedCommitIsUndoneAtTheNextStart) {
    // A commit "crashed" half-way leaves a mixed installation; the next run stops Kolbrin, undoes
    // it, starts Kolbrin again and goes on with its check.
    UpdaterRun run;
    const test_support::FileTree old_tree = {
        {"kolbrin.exe", "old program"}, {"data/", ""}, {"data/readme.txt", "Version 1.4"}};
    test_support::write_tree(run.dir.path(), old_tree);
    const std::string directory = run.directory();
    {
        // Journal written and synced, then kolbrin.exe moved aside: the crash comes at the rename
        // that would put the new one in place.
        const std::string into_place = " " + directory + "kolbrin.exe";
        // The predicate picks the operation at which the crash comes. An operation is a text with
        // its target last. The blank in `into_place` makes the whole target path count, so moving
        // the old kolbrin.exe aside, which has this path as its source, does not match.
        test_support::FaultyFileSystem crashing(
            test_support::FaultyFileSystem::Mode::crash, [&](int, const std::string& operation) {
                return operation.starts_with("rename ") && operation.ends_with(into_place);
            });
        // Plays the updater that dies: lock, prepare, commit, in the order of a real run.
        // `crashing` is declared first because the installation works through it until its own
        // destruction at the end of the block.
        install::Installation dying(directory, crashing);
        dying.lock();
        test_support::prepare_archive(dying, archive);
        EXPECT_THROW(dying.commit(), test_support::Crash);
    } // the dead updater's lock goes with it
    // Makes sure the crash did leave a mixed installation. Without this the comparison with
    // `old_tree` at the end could hold merely because nothing had been changed.
    ASSERT_NE(test_support::installed_tree(run.dir.path()), old_tree);
    // The server offers the version already installed, so the stop and the start counted below
    // belong to the undoing and not to an update.
    ScriptedServer server({{Step::receive(), Step::send(response("1.4"))}});
    run.go("1.4", server.host());
    EXPECT_EQ(run.stopped.size(), 3u);
    EXPECT_EQ(run.started.size(), 1u);
    EXPECT_EQ(test_support::installed_tree(run.dir.path()), old_tree);
    EXPECT_EQ(run.frontend.events.back(), "close (status Keine neue Version (0))");
}

TEST(UpdateRun, SuccessfulUpdate) {
    ScriptedServer server(
        {{Step::receive(), Step::send("HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 3\r\n\r\n1.5"),
          Step::receive(), Step::send(response(archive))}});
    UpdaterRun run;
    // Besides the old program a leftover update.zip stands in the directory, from which nothing is
    // to be installed: the new files have to come from the download, and the leftover has to be
    // gone afterwards.
    test_support::write_tree(run.dir.path(), {{"update.zip", "leftover"}, {"kolbrin.exe", "old program"}});
    run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
    run.go("1.4", server.host());
    EXPECT_EQ(run.frontend.events, successful_run);
    EXPECT_EQ(run.stopped, (std::vector<std::string>{"kolbrin.exe", "kolbrin.exe", "kolbrin.exe"}));
    const std::string dir = run.directory();
    EXPECT_EQ(run.started, std::vector<std::string>{dir});
    EXPECT_FALSE(fs::exists(run.dir.path() / "update.zip")); // the leftover went
    EXPECT_EQ(test_support::installed_tree(run.dir.path()),
              (test_support::FileTree{
                  {"kolbrin.exe", "new program"}, {"data/", ""}, {"data/readme.txt", "Version 1.5"}}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The text has 32 characters: 4 for "GET ", 18 for the path, 9 for " HTTP/1.1" and the
    // carriage return. Including that last one fixes the end of the request line. The 1.5 in the
    // path is the body of the first response.
    EXPECT_EQ(requests[1].substr(0, 32), "GET /kb/1.5/update.zip HTTP/1.1\r");
    // The cookie set with the version response has to come back with the archive request. Looking
    // for the line breaks on both sides makes sure it is a whole header line.
    EXPECT_NE(requests[1].find("\r\nCookie: s=1\r\n"), std::string::npos);
}

// The archive's bytes in `pieces` sends `gap` apart, after a head announcing its length (or, without
// `length`, an HTTP/1.0 body read to the close).
Script slow_archive(int pieces, std::chrono::milliseconds gap, bool length = true) {
    Script script = {Step::receive(), Step::send(response("1.5")), Step::receive(),
                     Step::send(length ? "HTTP/1.1 200 OK\r\nContent-Length: " +
                                             std::to_string(archive.size()) + "\r\n\r\n"
                                       : std::string("HTTP/1.0 200 OK\r\n\r\n"))};
    // Rounding up keeps the number of sends at `pieces` or below: 402 bytes in 4 pieces give 402 /
    // 4 + 1 = 101 and sends of 101, 101, 101 and 99. The added 1 also keeps the step above zero
    // for an archive shorter than `pieces`, where the loop would not end. `pieces` itself must be
    // at least 1.
    const std::size_t piece = archive.size() / pieces + 1;
    for (std::size_t at = 0; at < archive.size(); at += piece) {
        // The wait comes before each send, so the head travels alone and the client has a time in
        // which it knows the length, or its absence, but has no body yet.
        script.push_back(Step::wait(gap));
        script.push_back(Step::send(archive.substr(at, piece)));
    }
    // Without an announced length the close of the connection is what ends the body; the client
    // would otherwise wait for more.
    if (!length) script.push_back(Step::close());
    return script;
}

std::string read_log(const UpdaterRun& run) {
    return test_support::read_file(run.dir.path() / "update.log");
}

// Each row is a Kolbrin (or several) answering the request to close its own way, and the user
// answering the question, if it comes; what counts is whether the user's work had its time, whether
// the update went in, and that Kolbrin runs exactly once afterwards.
TEST(UpdateRun, KolbrinIsAskedToCloseBeforeItIsStopped) {
    using StillRunning = Frontend::StillRunning;
    using process::Reach;
    using std::chrono::milliseconds;
    using Time = std::chrono::steady_clock::time_point;
    using Setup = std::function<void(test_support::RecordingSystem&)>;
    // Replaces whatever processes the recording system starts with by exactly one. The inner
    // lambda copies `k`, as it is called long after `only` has returned. Rows that need the
    // default Kolbrin, process 4711, beside another one use `push_back` instead.
    const auto only = [](FakeKolbrin k) -> Setup {
        return [k](test_support::RecordingSystem& s) { s.kolbrins = {k}; };
    };
    // An empty time means that the process does not end by itself. It is static so that the
    // lambdas in the table, which capture nothing, can use it.
    static const auto never = std::optional<milliseconds>{};
    struct Case {
        const char* name;
        Setup setup;
        std::vector<StillRunning> answers; // to the question, each time it comes
        int questions;                     // how often it came
        bool installed;
        std::size_t walks;               // of the forced stop, three at a time
        std::size_t started;             // Kolbrin started by the updater
        std::vector<std::string> logged; // lines of the log, in this order
        std::vector<std::string> not_logged;
    };
    // The wait before the question is 10 s. A Kolbrin that needs 14 s therefore brings one
    // question, and after "keep waiting" it ends by itself, logged with 14.00 s. One that needs
    // 10.05 s ends while the question is open, so the answer to stop it finds nothing to force.
    // The three walks are expected in these rows too: the forced stop follows a voluntary end as
    // well, and what shows whether force was used is "zwangsweise" in the log.
    const Case cases[] = {
        {"ends on the request at once",
         only({}),
         {},
         0,
         true,
         3,
         1,
         {"Kolbrin! (Prozess 4711) hat sich auf die Bitte hin beendet, nach 0.00 s", "Update erfolgreich"},
         {"zwangsweise"}},
        {"ends before its id is read",
         only({.id = std::nullopt}),
         {},
         0,
         true,
         3,
         1,
         {"Kolbrin! (Prozess unbekannt) hat sich auf die Bitte hin beendet"},
         {"4294967295"}},
        {"saves for 3 s",
         only({.ends_after = milliseconds(3000)}),
         {},
         0,
         true,
         3,
         1,
         {"Kolbrin! (Prozess 4711) hat sich auf die Bitte hin beendet, nach 3.00 s"},
         {"zwangsweise"}},
        {"saves for 14 s, the user waits longer",
         only({.ends_after = milliseconds(14000)}),
         {StillRunning::keep_waiting},
         1,
         true,
         3,
         1,
         {"Es wird weiter gewartet",
          "Kolbrin! (Prozess 4711) hat sich auf die Bitte hin beendet, nach 14.00 s"},
         {"zwangsweise"}},
        {"hung, ended now",
         only({.ends_after = never}),
         {StillRunning::stop_now},
         1,
         true,
         3,
         1,
         {"Kolbrin! (Prozess 4711) wird zwangsweise beendet", "Update erfolgreich"},
         {}},
        {"hung, the user waits twice, then ends it",
         only({.ends_after = never}),
         {StillRunning::keep_waiting, StillRunning::keep_waiting, StillRunning::stop_now},
         3,
         true,
         3,
         1,
         {"Es wird weiter gewartet", "Es wird weiter gewartet", "wird zwangsweise beendet"},
         {}},
        {"hung, Abbrechen",
         only({.ends_after = never}),
         {StillRunning::cancel},
         1,
         false,
         0,
         0,
         {"Kolbrin! (Prozess 4711) läuft weiter: das Beenden wurde abgelehnt",
          "Das Update wurde verworfen, nichts wurde geändert"},
         {"wird wieder gestartet"}},
        {"ends during the question",
         only({.ends_after = milliseconds(10050)}),
         {StillRunning::stop_now},
         1,
         true,
         3,
         1,
         {"hat sich auf die Bitte hin beendet", "Kolbrin! hat sich beendet, während die Frage offen war"},
         {"zwangsweise"}},
        {"still saving at Abbrechen, ends 20 s later",
         only({.ends_after = milliseconds(30000)}),
         {StillRunning::cancel},
         1,
         false,
         0,
         1,
         {"läuft weiter: das Beenden wurde abgelehnt",
          "Kolbrin! hat sich nach dem Abbruch doch beendet und wird wieder gestartet"},
         {}},
        {"a helper without a window that ends 200 ms after being met",
         only({.reach = Reach::no_window, .ends_after = milliseconds(200)}),
         {},
         0,
         true,
         3,
         1,
         {"Kolbrin! (Prozess 4711) hat kein Fenster und kann nicht gebeten werden",
          "Kolbrin! (Prozess 4711) hat sich beendet, nach 0.20 s"},
         {"zwangsweise"}},
        {"no window and never ends: the whole wait, then the question",
         only({.reach = Reach::no_window, .ends_after = never}),
         {StillRunning::stop_now},
         1,
         true,
         3,
         1,
         {"hat kein Fenster und kann nicht gebeten werden",
          "Kolbrin! (Prozess 4711) wird zwangsweise beendet"},
         {}},
        {"hands its saving to a helper without a window and ends",
         [](test_support::RecordingSystem& s) {
             // The first process ends 100 ms after the request and its helper appears after 50 ms,
             // so the two overlap and there is no moment without a Kolbrin. The updater has to
             // notice the newcomer while it waits for the first one, and give it its 3 s.
             s.kolbrins = {{.ends_after = milliseconds(100)}};
             s.on_request = [](test_support::RecordingSystem& sys) {
                 sys.kolbrins.push_back({.id = 4712,
                                         .reach = Reach::no_window,
                                         .ends_after = milliseconds(3000),
                                         .appears = sys.clock() + milliseconds(50)});
             };
         },
         {},
         0,
         true,
         3,
         1,
         {"Kolbrin! (Prozess 4711) hat sich auf die Bitte hin beendet",
          "Kolbrin! (Prozess 4712) hat kein Fenster und kann nicht gebeten werden",
          "Kolbrin! (Prozess 4712) hat sich beendet, nach 3.00 s"},
         {"zwangsweise"}},
        {"another user's instance beside the user's own",
         [](test_support::RecordingSystem& s) {
             // Added beside the default process. This instance does not end, and the updater
             // starts one more after the update, yet `running_count` is expected to be 1: the
             // count leaves out the other user's process.
             s.kolbrins.push_back({.id = 4800, .reach = Reach::other_user, .ends_after = never});
         },
         {},
         0,
         true,
         3,
         1,
         {"Kolbrin! (Prozess 4800) gehört einem anderen Benutzer und bleibt unberührt",
          "Kolbrin! (Prozess 4711) hat sich auf die Bitte hin beendet"},
         {"4800) wird zwangsweise", "läuft bereits"}},
        {"another user's instance, the user's own saves past the question, Abbrechen",
         [](test_support::RecordingSystem& s) {
             // The user's own Kolbrin ends at 12 s, after the question at 10 s was answered with
             // Abbrechen, so the watch starts it again. The other user's instance must neither
             // hold that up nor be reported as still running because of the refusal.
             s.kolbrins = {{.ends_after = milliseconds(12000)},
                           {.id = 4800, .reach = Reach::other_user, .ends_after = never}};
         },
         {StillRunning::cancel},
         1,
         false,
         0,
         1,
         {"gehört einem anderen Benutzer", "4711) läuft weiter",
          "Kolbrin! hat sich nach dem Abbruch doch beendet und wird wieder gestartet"},
         {"4800) läuft weiter"}},
        {"started again by the user right after the stop, ends on the request",
         [](test_support::RecordingSystem& s) {
             // The new instance appears after the third recorded walk, the last of the first
             // forced stop, and thus before the installation. It ends on the request 0.5 s later,
             // and the row still expects 3 walks in total.
             s.after_stop = [](test_support::RecordingSystem& sys) {
                 if (sys.stopped.size() == 3)
                     sys.kolbrins.push_back({.id = 4900, .ends_after = milliseconds(500)});
             };
         },
         {},
         0,
         true,
         3,
         1,
         {"Kolbrin! wurde nach dem Beenden wieder gestartet",
          "Kolbrin! (Prozess 4900) hat sich auf die Bitte hin beendet, nach 0.50 s", "Installiert: "},
         {"läuft bereits"}},
        {"started again by the user right after the stop, hung",
         [](test_support::RecordingSystem& s) {
             // Here the new instance hangs, so a second forced stop is needed and the walks come
             // to 6. The comparison with exactly 3 keeps the hook from adding another instance
             // during walks 4 to 6.
             s.after_stop = [](test_support::RecordingSystem& sys) {
                 if (sys.stopped.size() == 3) sys.kolbrins.push_back({.id = 4900, .ends_after = never});
             };
         },
         {},
         0,
         true,
         6,
         1,
         {"Kolbrin! wurde nach dem Beenden wieder gestartet",
          "Kolbrin! (Prozess 4900) wird zwangsweise beendet", "Installiert: "},
         {"läuft bereits"}},
    };
    for (const Case& c : cases) {
        ScriptedServer server(
            {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
        UpdaterRun run;
        const test_support::FileTree old_tree = {{"kolbrin.exe", "old program"}};
        test_support::write_tree(run.dir.path(), old_tree);
        c.setup(run.system);
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.frontend.still_running_answers = {c.answers.begin(), c.answers.end()};
        std::vector<Time> asked_at;
        // Notes the time of the questions on the front end's own clock, the one that the recorded
        // sleeps advance. The two ordinary dialogs come through the same hook and are left out by
        // their text.
        run.frontend.on_confirm = [&](const std::string& text) {
            if (text == still_running_question) asked_at.push_back(run.frontend.now());
        };
        run.go("1.4", server.host());
        EXPECT_EQ(asked_at.size(), static_cast<std::size_t>(c.questions)) << c.name;
        // The first question comes when the wait of 10 s on the front end's clock has passed, each
        // later one 10 s after the answer to wait longer.
        ASSERT_FALSE(run.system.requests_to_close.empty()) << c.name;
        // An open question takes 100 ms of the clock, which adds up over the earlier ones. The
        // third question (i = 2) is thus due 3 * 10000 + 2 * 100 = 30200 ms after the first
        // request to close.
        for (std::size_t i = 0; i < asked_at.size(); ++i)
            EXPECT_EQ(asked_at[i] - run.system.requests_to_close.front(),
                      milliseconds(10000) * static_cast<int>(i + 1) + milliseconds(100) * static_cast<int>(i))
                << c.name << " question " << i;
        EXPECT_EQ(run.stopped.size(), c.walks) << c.name;
        EXPECT_EQ(run.started.size(), c.started) << c.name;
        // Holds for the cancelled rows as well: a Kolbrin that hangs is still the one running, and
        // one that ended after the cancel has been started again.
        EXPECT_EQ(run.system.running_count(), 1) << c.name << ": Kolbrin runs exactly once";
        EXPECT_EQ(run.system.left_group, 1) << c.name;
        if (c.installed) {
            EXPECT_EQ(test_support::installed_tree(run.dir.path()).at("kolbrin.exe"), "new program")
                << c.name;
        } else {
            EXPECT_EQ(test_support::installed_tree(run.dir.path()), old_tree)
                << c.name; // no staging area either
        }
        const std::string log = read_log(run);
        // `at` is the place of the last text found and the next search begins there, which checks
        // the order. The loop ends at the first missing text, since its position is no place to
        // search on from.
        std::size_t at = 0;
        for (const std::string& line : c.logged) {
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << line << "\n" << log;
            if (at == std::string::npos) break;
        }
        for (const std::string& text : c.not_logged)
            EXPECT_EQ(log.find(text), std::string::npos) << c.name << ": " << text << "\n" << log;
    }
}

// The run's events around the question: the status, the whole wait, the question, and then
// either the update or, after Abbrechen, the countdown and the watch that follows it without a
// window, which starts Kolbrin again once it has ended after all.
TEST(UpdateRun, TheQuestionAndTheWatchAfterAbbrechen) {
    const std::vector<std::string> up_to_the_request = {
        "sleep 1000",
        "shown",
        "show Suche nach neuer Version",
        "confirm Ihre Version: 1.4\n\rAktuelle Version: 1.5\n\rUpdaten?",
        "show Lade neue Version",
        "confirm Kolbrin! muss geschlossen werden\n\rOK?",
        "show Schließe Kolbrin!"};
    // The wait of 10 s is slept in slices of 10 ms, hence 1000 events. The watch after the close
    // looks every 100 ms instead.
    std::vector<std::string> waiting(1000, "sleep 10");
    ScriptedServer server(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
    UpdaterRun run;
    test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "old program"}});
    run.system.kolbrins = {{.ends_after = std::chrono::milliseconds(25000)}};
    run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
    run.frontend.still_running_answers = {Frontend::StillRunning::cancel};
    // The lock is released at Abbrechen: another updater may take it during the watch.
    bool other_updater_locked = false;
    // Called at the close of the window, while `go` is still running its watch. The flag is set
    // after `lock` has returned, so it proves that the lock was free at that moment; `other` gives
    // it back at the end of the hook.
    run.frontend.on_close = [&] {
        install::Installation other(run.directory());
        other.lock();
        other_updater_locked = true;
    };
    run.go("1.4", server.host());
    EXPECT_TRUE(other_updater_locked);
    // Ends at 25 s: 10 s of waiting, the question's poll, the countdown's 2 s, then 129 looks.
    const std::vector<std::string> expected =
        up_to_the_request + waiting + std::vector<std::string>{"ask " + std::string(still_running_question)} +
        closing_countdown + std::vector<std::string>(129, "sleep 100");
    // The count of 129 follows from the times: 25000 ms, less 10000 of waiting, 100 for the
    // question and 2000 for the countdown, leaves 12900 ms, which is 129 looks of 100 ms.
    EXPECT_EQ(run.frontend.events, expected);
    EXPECT_EQ(run.started.size(), 1u);
    EXPECT_EQ(run.system.running_count(), 1);
    EXPECT_FALSE(fs::exists(run.dir.path() / ".kolbrin-update" / "txn"));
}

// The new release's Kolbrin, started by the updater as its child and watched for 10 s: one that
// ends within them by a crash or with an exit code other than 0 did not start, and the update is
// undone from the backups the commit kept (the record with it), the previous Kolbrin started, the
// user told, and the version never offered again; one that ends with 0, or runs on, keeps it.
TEST(UpdateRun, ANewReleaseThatDoesNotStartIsUndone) {
    using std::chrono::milliseconds;
    // The old release has a file that 1.5 lacks. Installing 1.5 removes old.txt, so the undo has
    // to bring back a dropped file and not just replaced ones.
    const std::string old_release = test_support::release_archive(
        {{"kolbrin.exe", "old program"}, {"data/readme.txt", "Version 1.4"}, {"old.txt", "dropped by 1.5"}});
    const std::string undone_message =
        "message Kolbrin! 1.5 ließ sich nicht starten. Die bisherige Version 1.4 ist wiederhergestellt.";
    struct Case {
        const char* name;
        std::optional<milliseconds> ends_after; // never, without
        app::ExitStatus status;
        bool undone;
        std::string logged;
        // Where the undo comes: in the pause after the start (no success shown), or after the window.
        std::vector<std::string> in_order;
    };
    const std::vector<std::string> undone_at_once = {"show Starte Kolbrin!", undone_message,
                                                     "show Schließe Anwendung (2)",
                                                     "close (status Schließe Anwendung (0))"};
    const std::vector<std::string> kept = {"show Starte Kolbrin!", "show Update erfolgreich",
                                           "close (status Schließe Anwendung (0))"};
    // The window closes about 4 s after the start: one second of pause, one of "Update
    // erfolgreich" and the countdown of 2. An end at 9 s thus falls after the close but within the
    // watch of 10 s and is undone; an end at 11 s comes too late and the update stays. In a status
    // the first value tells a crash from an ordinary exit, the second is the signal or code.
    const Case cases[] = {
        {"ends at once with 3",
         milliseconds(0),
         {false, 3},
         true,
         "endete 0.10 s nach dem Start mit Status 3",
         undone_at_once},
        {"crashes at once",
         milliseconds(300),
         {true, 11},
         true,
         "mit Signal 11: das Update wird zurückgenommen",
         undone_at_once},
        {"a library missing (Windows)",
         milliseconds(50),
         {true, 0xC0000135u},
         true,
         "mit Status 0xC0000135",
         undone_at_once},
        {"ends with 3 after the window has closed",
         milliseconds(9000),
         {false, 3},
         true,
         "endete 9.00 s nach",
         {"show Update erfolgreich", "close (status Schließe Anwendung (0))", undone_message}},
        {"closed by the user: 0",
         milliseconds(500),
         {false, 0},
         false,
         "mit Status 0 beendet: das Update bleibt",
         kept},
        {"ends with 3 after 11 s",
         milliseconds(11000),
         {false, 3},
         false,
         "läuft nach 10.00 s noch: das Update bleibt",
         kept},
        {"runs on", std::nullopt, {}, false, "läuft nach 10.00 s noch: das Update bleibt", kept},
    };
    for (const Case& c : cases) {
        ScriptedServer server(
            {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
        UpdaterRun run;
        // Installs the old release as an update would, with its record, which plain files written
        // by `write_tree` would not have. The undo has to restore that record too.
        test_support::install_archive(run.dir, old_release, "1.4");
        const test_support::FileTree old_tree = test_support::installed_tree(run.dir.path());
        const std::string old_record = test_support::record_of(run.dir.path());
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        // Applies to the next start alone, the new release. The previous Kolbrin, started after an
        // undo, runs on, which is why two starts still leave one running process.
        run.system.next_start_ends = test_support::RecordingSystem::Ending{c.ends_after, c.status};
        run.go("1.4", server.host());
        const std::string log = read_log(run);
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        const bool told =
            std::count(run.frontend.events.begin(), run.frontend.events.end(), undone_message) == 1;
        EXPECT_EQ(told, c.undone) << c.name;
        EXPECT_TRUE(test_support::in_order(run.frontend.events, c.in_order)) << c.name;
        if (c.undone) {
            // The success is shown after the pause of one second that follows the start. The rows
            // that end after 0, 50 and 300 ms are undone before it, the one that ends after 9 s
            // has already shown it. Rows without an end do not come here, as they are not undone.
            EXPECT_EQ(
                std::count(run.frontend.events.begin(), run.frontend.events.end(), "show Update erfolgreich"),
                c.ends_after < milliseconds(2000) ? 0 : 1)
                << c.name;
            EXPECT_EQ(test_support::installed_tree(run.dir.path()), old_tree) << c.name;
            EXPECT_EQ(test_support::record_of(run.dir.path()), old_record) << c.name;
            EXPECT_EQ(run.started.size(), 2u) << c.name << ": the new Kolbrin, then the previous one";
            EXPECT_EQ(run.system.running_count(), 1) << c.name;
            // This file is what keeps the version from being offered again, so it has to survive
            // the removal of the backups checked below.
            EXPECT_EQ(test_support::read_file(run.dir.path() / ".kolbrin-update" / "undone"), "1.5\n")
                << c.name;
        } else {
            EXPECT_EQ(test_support::installed_tree(run.dir.path()).at("kolbrin.exe"), "new program")
                << c.name;
            EXPECT_EQ(run.started.size(), 1u) << c.name;
        }
        // The backups went once the watch ended, either way.
        EXPECT_FALSE(fs::exists(run.dir.path() / ".kolbrin-update" / "txn")) << c.name;
        EXPECT_FALSE(fs::exists(run.dir.path() / ".kolbrin-update" / "watching")) << c.name;
    }
}

// A version undone here is not offered again, a higher one is; a kill of the updater during the
// watch leaves the new release, which the next start keeps (the watch is not resumed).
TEST(UpdateRun, AnUndoneVersionIsNotOfferedAgainAndAKilledWatchKeepsTheRelease) {
    // Three runs share one directory here, because what the first leaves behind decides what the
    // next two offer.
    const std::string old_release = test_support::release_archive({{"kolbrin.exe", "old program"}});
    UpdaterRun run;
    test_support::install_archive(run.dir, old_release, "1.4");
    {
        ScriptedServer server(
            {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.system.next_start_ends =
            test_support::RecordingSystem::Ending{std::chrono::milliseconds(0), {false, 1}};
        run.go("1.4", server.host());
        ASSERT_EQ(test_support::installed_tree(run.dir.path()).at("kolbrin.exe"), "old program");
    }
    {
        // A fresh front end empties the events and drops leftover answers and hooks, so `back()`
        // and `at(3)` below refer to the new run alone. The directory, and with it the note of the
        // undone version, stays.
        run.frontend = {};
        ScriptedServer server({{Step::receive(), Step::send(response("1.5"))}});
        run.go("1.4", server.host());
        EXPECT_EQ(run.frontend.events.back(), "close (status Keine neue Version (0))");
        EXPECT_NE(
            read_log(run).find(
                "\"1.5\" ließ sich nicht starten, wurde zurückgenommen und wird nicht wieder angeboten"),
            std::string::npos)
            << read_log(run);
    }
    {
        run.frontend = {};
        ScriptedServer server({{Step::receive(), Step::send(response("1.6"))}});
        run.go("1.4", server.host());
        // Index 3 is the first dialog: before it come the first sleep, "shown" and the status of
        // the search. With no answer queued the run then ends as cancelled.
        EXPECT_EQ(run.frontend.events.at(3),
                  "confirm Ihre Version: 1.4\n\rAktuelle Version: 1.6\n\rUpdaten?");
    }

    // Killed as the watch begins.
    UpdaterRun killed;
    test_support::install_archive(killed.dir, old_release, "1.4");
    // Crashes at the first file operation whose text ends with "watching", the marker of the
    // watch. By then the commit is done, so the new files are in place and the backups still
    // exist.
    test_support::FaultyFileSystem dying(test_support::FaultyFileSystem::Mode::crash,
                                         [](int, const std::string& op) { return op.ends_with("watching"); });
    killed.file_system = &dying;
    ScriptedServer server(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
    killed.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
    // This Kolbrin would be undone if the watch got to see its end. That the new program is still
    // there after the next start shows that the watch was not taken up again.
    killed.system.next_start_ends =
        test_support::RecordingSystem::Ending{std::chrono::milliseconds(0), {false, 1}};
    EXPECT_THROW(killed.go("1.4", server.host()), test_support::Crash);
    // The next start works on the real file system. The pointer must not stay on `dying`, which is
    // declared after `killed` and therefore destroyed before it.
    killed.file_system = &install::system_file_system();
    killed.frontend = {};
    ScriptedServer next({{Step::receive(), Step::send(response("1.5"))}});
    // Reports 1.5 as installed, as the new release would, and the server offers the same. No
    // update follows, so the removal of the backups comes from the start itself.
    killed.go("1.5", next.host());
    EXPECT_EQ(test_support::installed_tree(killed.dir.path()).at("kolbrin.exe"), "new program");
    EXPECT_FALSE(fs::exists(killed.dir.path() / ".kolbrin-update" / "txn"));
}

// An updater started while another watches the Kolbrin it started (a Kolbrin the user started by
// hand starts one) waits for the lock, the window alive, for the rest of the watch, instead of
// giving up; one that finds the lock held otherwise gives up as before.
TEST(UpdateRun, ASecondUpdaterWaitsForAWatchToEnd) {
    for (const bool watching : {true, false}) {
        UpdaterRun run;
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "program"}});
        // Held by a pointer so that the hook can destroy it, and free the lock with it, in the
        // middle of the run.
        auto other = std::make_unique<install::Installation>(run.directory());
        other->lock();
        // The mark is the one difference between the two passes: the lock is held in both, and the
        // mark with its end time tells the second updater that waiting is worthwhile.
        if (watching) other->mark_watching(std::chrono::system_clock::now() + std::chrono::seconds(8));
        int sleeps = 0;
        // Counts the sleeps of the second updater, so the lock comes free while that one is
        // waiting, in the same thread and without real time passing for it.
        run.frontend.on_sleep = [&] {
            if (++sleeps == 5) other.reset(); // the watch ends: the lock is free
        };
        ScriptedServer server({{Step::receive(), Step::send(response("1.4"))}});
        run.go("1.4", server.host());
        if (watching) {
            EXPECT_EQ(run.frontend.events.back(), "close (status Keine neue Version (0))");
            EXPECT_NE(read_log(run).find("Ein anderes Update beobachtet den Start von Kolbrin!"),
                      std::string::npos);
        } else {
            EXPECT_EQ(std::count(run.frontend.events.begin(), run.frontend.events.end(),
                                 "message Ein anderes Update läuft bereits"),
                      1);
        }
    }
}

// The uncompressed bytes the preparation decodes: "new program" and "Version 1.5".
constexpr std::uint64_t prepared_total = 22;

TEST(UpdateRun, ProgressOfTheDownloadAndThePreparation) {
    using namespace std::chrono_literals;
    for (bool length : {true, false}) {
        // Four pieces 120 ms apart keep the body under way for about half a second, long enough
        // for progress reports and window handling between the pieces.
        ScriptedServer server({slow_archive(4, 120ms, length)});
        UpdaterRun run;
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.go("1.4", server.host());
        ASSERT_EQ(test_support::installed_tree(run.dir.path()).at("kolbrin.exe"), "new program");

        const auto& p = run.frontend.progress;
        // The total tells the two phases apart: it is the size of the archive, or 0 when that is
        // unknown, during the download, and 22 from the preparation on. This works as long as the
        // archive's size is not itself 22.
        const auto preparation =
            std::find_if(p.begin(), p.end(), [](const auto& e) { return e.second == prepared_total; });
        ASSERT_NE(preparation, p.end()) << length;
        // Until the head has come there is no measure. Then the download: a measure of the
        // archive's size where the length was announced, none otherwise; never going back, and with
        // more than its start and end for a body in four pieces.
        auto head = p.begin();
        // Skips the reports of (0, 0) made before the head arrived. Without an announced length
        // such reports cannot be told from the download's own, whose total is 0 as well, so they
        // stay in the list.
        while (length && head != preparation && *head == std::make_pair(std::uint64_t{0}, std::uint64_t{0}))
            ++head;
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> download(head, preparation);
        ASSERT_GE(download.size(), 4u) << length;
        for (std::size_t i = 0; i < download.size(); ++i) {
            EXPECT_EQ(download[i].second, length ? archive.size() : 0u) << length;
            if (i > 0) {
                EXPECT_GE(download[i].first, download[i - 1].first) << length;
            }
        }
        EXPECT_EQ(download.back().first, archive.size()) << length;
        // The preparation: from 0 to its total, never going back.
        EXPECT_EQ(preparation->first, 0u);
        for (auto it = preparation; it != p.end(); ++it) {
            EXPECT_EQ(it->second, prepared_total);
            if (it != preparation) {
                EXPECT_GE(it->first, std::prev(it)->first);
            }
        }
        EXPECT_EQ(p.back(), std::make_pair(prepared_total, prepared_total));
        EXPECT_GE(run.frontend.progress_ended, 1);
        // The window was handled while the pieces came in, not only before and after.
        EXPECT_GE(run.frontend.pumps, 6) << length;
    }
}

TEST(UpdateRun, ClosingTheWindowDuringTheDownloadCancels) {
    using namespace std::chrono_literals;
    using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // `closed_once` is asked with the progress recorded so far and says whether the user has
    // closed the window by then. That ties the close to a phase of the run and not to a time.
    struct Case {
        const char* name;
        Script script;
        std::function<bool(const Progress&)> closed_once;
    };
    // In the first row the server is silent for 400 ms after the request, so the close has to get
    // through while the client waits for data. The middle row asks for bytes received and a total
    // other than that of the preparation. In the last one the archive comes in one piece, and the
    // close waits for the preparation's total.
    const Case cases[] = {
        {"before the first byte",
         {Step::receive(), Step::send(response("1.5")), Step::receive(), Step::wait(400ms),
          Step::send(response(archive))},
         [](const Progress& p) { return !p.empty(); }},
        {"in the middle", slow_archive(3, 150ms),
         [](const Progress& p) {
             return !p.empty() && p.back().first > 0 && p.back().second != prepared_total;
         }},
        {"during the preparation", slow_archive(1, 0ms),
         [](const Progress& p) { return !p.empty() && p.back().second == prepared_total; }},
    };
    for (const auto& c : cases) {
        ScriptedServer server({c.script});
        UpdaterRun run;
        const test_support::FileTree old_tree = {{"kolbrin.exe", "old program"}};
        test_support::write_tree(run.dir.path(), old_tree);
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.frontend.closes = [&c](const RecordingFrontend& f) { return c.closed_once(f.progress); };
        run.go("1.4", server.host());
        // As a Cancel: no message, the closing countdown, nothing stopped, nothing changed.
        EXPECT_EQ(run.frontend.events,
                  (std::vector<std::string>{"sleep 1000", "shown", "show Suche nach neuer Version",
                                            "confirm Ihre Version: 1.4\n\rAktuelle Version: 1.5\n\rUpdaten?",
                                            "show Lade neue Version"} +
                   closing_countdown))
            << c.name;
        EXPECT_TRUE(run.stopped.empty()) << c.name;
        EXPECT_EQ(test_support::installed_tree(run.dir.path()), old_tree) << c.name; // no staging area either
        // The events show nothing of the cause, as for a Cancel, so the log is the place where the
        // close can be told apart from other ends.
        EXPECT_NE(read_log(run).find("Abgebrochen"), std::string::npos) << c.name;
    }
}

TEST(UpdateRun, ABrokenDownloadGoesOnAndIsCheckedWhole) {
    // Two signed archives of the same length: the download breaks off in the first, and the server
    // sends the rest of the second. The signature check refuses the pieced body before anything is
    // stopped; an honest rest installs; a close of the window in the pause before going on cancels.
    const auto stored = [](const std::string& program) {
        // Method 0 stores the data uncompressed. Two programs of equal length thus give archives
        // of equal size, which compression would not promise, and the pieced body has exactly the
        // announced length.
        return publisher().signed_archive(
            test_support::build_zip({{.name = "kolbrin.exe", .data = program, .method = 0},
                                     {.name = "data/readme.txt", .data = "Version 1.5", .method = 0}}),
            "1.5");
    };
    const std::string first = stored("new program"), other = stored("NEW PROGRAM");
    ASSERT_EQ(first.size(), other.size());
    const std::size_t half = first.size() / 2;
    // Content-Range counts from 0 and includes its last byte: for 400 bytes with `half` at 200 it
    // reads "bytes 200-399/400", with a Content-Length of 200. Offsets that do not fit together
    // would be a different failure from the one tested.
    const auto rest_of = [&](const std::string& a) {
        return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(a.size() - half) +
               "\r\nContent-Range: bytes " + std::to_string(half) + "-" + std::to_string(a.size() - 1) + "/" +
               std::to_string(a.size()) + "\r\n\r\n" + a.substr(half);
    };
    struct Case {
        const char* name;
        std::string rest;
        bool closes_in_the_pause;
        std::string installed; // kolbrin.exe afterwards
    };
    const Case cases[] = {
        {"the honest rest", rest_of(first), false, "new program"},
        {"the rest of another archive", rest_of(other), false, "old program"},
        {"closed in the pause", rest_of(first), true, "old program"},
    };
    for (const Case& c : cases) {
        // The first connection breaks off after half of the body, and the second script serves the
        // request for the rest. The wait before the close gives the client time to read the half,
        // as the log is expected to name exactly that number of bytes. An ETag is what HTTP lets
        // such a request name to stay with the same document.
        ScriptedServer server({{Step::receive(), Step::send(response("1.5")), Step::receive(),
                                Step::send("HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: " +
                                           std::to_string(first.size()) + "\r\n\r\n" + first.substr(0, half)),
                                Step::wait(std::chrono::milliseconds(50)), Step::close()},
                               {Step::receive(), Step::send(c.rest)}});
        UpdaterRun run;
        test_support::write_tree(run.dir.path(), {{"kolbrin.exe", "old program"}});
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        if (c.closes_in_the_pause)
            run.frontend.closes = [](const RecordingFrontend& f) {
                // The pause before going on is slept in slices of 50 ms; the window counts as
                // closed from the fourth slice on, well after the break and before the second
                // request.
                return std::count(f.events.begin(), f.events.end(), "sleep 50") > 3;
            };
        run.go("1.4", server.host());
        EXPECT_EQ(test_support::installed_tree(run.dir.path()).at("kolbrin.exe"), c.installed) << c.name;
        const std::string log = read_log(run);
        EXPECT_NE(log.find("Download unterbrochen nach " + std::to_string(half) + " Bytes"),
                  std::string::npos)
            << c.name << "\n"
            << log;
        if (c.installed == "old program") {
            EXPECT_TRUE(run.stopped.empty()) << c.name;
        }
    }
}

TEST(UpdateRun, AClosedWindowAfterTheSecondDialogDoesNotInterrupt) {
    ScriptedServer server(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
    UpdaterRun run;
    run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
    // The window counts as closed as soon as the second dialog has been recorded. From that answer
    // on Kolbrin is being stopped and files are replaced, so the run goes through to its normal
    // end and the usual countdown.
    run.frontend.closes = [](const RecordingFrontend& f) {
        return std::count_if(f.events.begin(), f.events.end(),
                             [](const std::string& e) { return e.starts_with("confirm"); }) == 2;
    };
    run.go("1.4", server.host());
    EXPECT_EQ(run.frontend.events.back(), "close (status Schließe Anwendung (0))");
    EXPECT_NE(std::find(run.frontend.events.begin(), run.frontend.events.end(), "show Update erfolgreich"),
              run.frontend.events.end());
    EXPECT_EQ(test_support::installed_tree(run.dir.path()).at("kolbrin.exe"), "new program");
}

TEST(UpdateRun, TheRunLogTellsStepsAndCauses) {
    struct Case {
        const char* name;
        std::string archive_response;
        bool refuse_renames;
        std::vector<std::string> lines; // each must stand in the log, in this order
    };
    // The first two rows show the user just "unbekannter Fehler"; the log has to name the cause
    // behind it and its kind. The 3 bytes of the version response are the text "1.5".
    const Case cases[] = {
        {"download fails",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         false,
         {"Start: installierte Version \"1.4\", Server ", "GET /kb/newest: HTTP/1.1 200 OK, 3 Bytes",
          "Angebotene Version \"1.5\"", "GET /kb/1.5/update.zip: HTTP/1.1 404 Not Found, 0 Bytes",
          "unbekannter Fehler beim Download: HTTP/1.1 404 Not Found (Art: HTTP-Status)"}},
        {"installation fails",
         response(archive),
         true,
         {"Download: " + std::to_string(archive.size()) + " Bytes in ", "Vorbereitung: ",
          "Kolbrin! beendet: ", "Dateioperation fehlgeschlagen: Umbenennen abgelehnt (Zugriff verweigert)",
          "unbekannter Fehler bei der Installation: ", "(Art: Installation zurückgenommen)",
          "(die alte Version ist wiederhergestellt)"}},
        {"success",
         response(archive),
         false,
         {"GET /kb/1.5/update.zip: HTTP/1.1 200 OK, " + std::to_string(archive.size()) + " Bytes",
          "Download: ", "Vorbereitung: ", "Installiert: ", "Kolbrin! gestartet",
          "Aufgeräumt: ", "Update erfolgreich"}},
    };
    for (const auto& c : cases) {
        ScriptedServer server({{Step::receive(), Step::send(response("1.5")), Step::receive(),
                                Step::send(c.archive_response)}});
        RefusingRenames refusing;
        UpdaterRun run;
        if (c.refuse_renames) run.file_system = &refusing;
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        run.go("1.4", server.host());
        const std::string log = read_log(run);
        std::size_t at = 0;
        // A missing line leaves `at` where it was, so the search for the following ones still
        // starts from the last match and one gap is reported once and not for the rest of the
        // list.
        for (const std::string& line : c.lines) {
            const std::size_t found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": no \"" << line << "\" in order in\n" << log;
            if (found != std::string::npos) at = found;
        }
    }
}

TEST(UpdateRun, TheLogKeepsItsTailAndNeverChangesTheRun) {
    // An earlier log of 300 KiB is cut to its last 256 KiB, from a line start, before the run adds to it.
    {
        ScriptedServer server({{Step::receive(), Step::send(response("1.4"))}});
        UpdaterRun run;
        std::string old;
        // The lines are numbered, so each occurs once and the comparison with the tail of `old`
        // below cannot hold for a wrong part of it.
        for (int i = 0; old.size() < 300 * 1024; ++i)
            old += "earlier line " + std::to_string(i) + "\n";
        test_support::write_tree(run.dir.path(), {{"update.log", old}});
        run.go("1.4", server.host());
        const std::string log = read_log(run);
        const std::size_t run_start = log.find("Start: ");
        ASSERT_NE(run_start, std::string::npos);
        // Goes back to the line break before "Start: ", which leaves out whatever that line
        // carries ahead of the word. What lies before this point is the kept part of the earlier
        // log.
        const std::size_t kept = log.rfind('\n', run_start) + 1; // the earlier part
        EXPECT_LE(kept, run_log_keep);
        // The cut at 256 KiB would usually fall inside a line; beginning with "earlier " shows
        // that the remains of that line were dropped.
        EXPECT_EQ(log.substr(0, 8), "earlier ");
        EXPECT_EQ(old.substr(old.size() - kept), log.substr(0, kept));
    }
    // A log that cannot be written (a directory stands there) changes nothing of the run.
    ScriptedServer server(
        {{Step::receive(), Step::send(response("1.5")), Step::receive(), Step::send(response(archive))}});
    UpdaterRun run;
    fs::create_directory(run.dir.path() / "update.log");
    run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
    run.go("1.4", server.host());
    // Compares the complete list of a successful run, so even an extra message about the log would
    // fail the test.
    EXPECT_EQ(run.frontend.events, successful_run);
    EXPECT_EQ(test_support::installed_tree(run.dir.path()).at("kolbrin.exe"), "new program");
}

TEST(ErrorDisplay, FullStopRuleAndTitle) {
    // A full stop is added after a letter and left out after a full stop, quote, bracket, blank or
    // line break. The "ü" takes two bytes in UTF-8, so a look at the last byte as an ASCII letter
    // would miss it. An empty text has no last character and stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found."},
        {"Socket-Fehler # 10061Verbindung abgelehnt.\r\n", "Socket-Fehler # 10061Verbindung abgelehnt.\r\n"},
        {"'1.5\r\n' ist kein gültiger Gleitkommawert", "'1.5\r\n' ist kein gültiger Gleitkommawert."},
        {"ends with a point.", "ends with a point."},
        {"quoted'", "quoted'"},
        {"(x)", "(x)"},
        {"a blank ", "a blank "},
        {"Umlaut ü", "Umlaut ü."},
        {"", ""},
    };
    for (const auto& [message, shown] : cases)
        EXPECT_EQ(with_full_stop(message), shown) << message;
    // The title is the file name without directory and extension, with both kinds of slash
    // accepted. A name in capitals is turned into one with a single capital, "UPDATE" into
    // "Update", while one in small letters stays as it is.
    EXPECT_EQ(application_title("C:\\Program Files\\Kolbrin\\update.exe"), "update");
    EXPECT_EQ(application_title("C:\\Kolbrin\\UPDATE.EXE"), "Update");
    EXPECT_EQ(application_title("/opt/kolbrin/update"), "update");
}

TEST(CommandLine, ArgumentOneByTheWindowsRules) {
    // Quotes switch the meaning of blanks and vanish, also in the middle of a word: 1"2 3"4 gives
    // "12 34". An open quote reaches to the end of the line. Unlike the C runtime's convention, a
    // backslash does not protect a quote, and an empty pair of quotes is passed over instead of
    // counting as an argument. A control character such as \x01 separates like a blank.
    const std::pair<const char*, const char*> cases[] = {
        {"update.exe 1.4", "1.4"},
        {"\"C:\\Program Files\\update.exe\" 1.4 more", "1.4"},
        {"update.exe", ""},
        {"update.exe \"1.4 beta\"", "1.4 beta"},
        {"update.exe \"\" 1.5", "1.5"},
        {"update.exe 1\"2 3\"4", "12 34"},
        {"update.exe\t\x01 1.6", "1.6"},
        {"update.exe \"1.7", "1.7"},
        {"update.exe \\\"1.8\\\"", "\\1.8\\"},
    };
    for (const auto& [line, argument] : cases)
        EXPECT_EQ(command_line_argument(line, 1), argument) << line;
}

} // namespace
} // namespace kolbrin::app
