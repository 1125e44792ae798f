// A run of the updater that asks for the delta from its installed version (deltas made here with
// the publisher's half, Linux only): taken where it serves, else the full archive, once, with the
// cause in the log and nothing stopped before the second dialog.
#include <gtest/gtest.h>

#include <fstream>

#include "delta/delta_archive.hpp"
#include "delta/manifest.hpp"
#include "install/record.hpp"
#include "support/file_tree.hpp"
#include "support/pe_builder.hpp"
#include "support/random_bytes.hpp"
#include "support/scripted_server.hpp"
#include "support/updater_run.hpp"
#include "support/wide_frame.hpp"
#include "tools/delta_maker.hpp"
#include "zip/zip_writer.hpp"

namespace kolbrin::app {
namespace {

using test_support::FileTree;
using test_support::publisher;
using test_support::response;
using test_support::Script;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::UpdaterRun;
using tools::Release;

using test_support::random_bytes;

// Globals of one file are initialised from top to bottom, so this must stay above the releases and
// deltas built from it. These are 1.4's library bytes, and tests also expect them back wherever
// the old library is left in place.
const std::string library = random_bytes(60000, 1);
// Gives 1.5's library: the same 60000 bytes with the lowest bit flipped at offsets 100 and 50000.
// Old and new differ in two bytes only, so a delta between them has nearly everything to reuse.
// Every call returns an equal, fresh copy, so tests may use it as the expected contents too.
std::string rebuilt_library() {
    std::string data = library;
    data[100] ^= 1;
    data[50000] ^= 1;
    return data;
}

// Each file stands for one fate in the update: app.exe changes under its own name, the library
// changes and is renamed, kolbrin.exe changes, old.txt is dropped and same.bin stays as it is. The
// tests name these paths and contents literally, so a change here must be followed there.
const Release installed_release{{{"bin/app.exe", test_support::program_image(1), false},
                                 {"bin/lib-1.4.dll", library, false},
                                 {"kolbrin.exe", "program 1.4", false},
                                 {"old.txt", "dropped by 1.5", false},
                                 {"same.bin", random_bytes(3000, 2), false}},
                                {}};
// Counts from zero: same.bin is the fifth file. An entry put in front of it shifts the index, and
// new_release would then take another file's bytes for its same.bin.
const std::size_t same_file = 4; // in installed_release
// Takes same.bin's bytes from installed_release instead of making them again, so the two are equal
// and the delta can mark the file as the same. It reads installed_release during initialisation
// and must therefore stay below it.
const Release new_release{{{"bin/app.exe", test_support::program_image(2), false},
                           {"bin/lib-1.5.dll", rebuilt_library(), false},
                           {"kolbrin.exe", "program 1.5", false},
                           {"same.bin", installed_release.files[same_file].data, false}},
                          {}};

// Turns a release into the tree expected on disk. A directory is a key ending in a slash with
// empty contents: "bin/app.exe" adds itself and "bin/". Only the directory directly holding a file
// is added, so "a/b/c.txt" would give "a/b/" but no "a/", which is enough for the one level used
// here.
FileTree tree_of(const Release& r) {
    FileTree tree;
    for (const auto& f : r.files) {
        tree[f.path] = f.data;
        if (f.path.find('/') != std::string::npos) tree[f.path.substr(0, f.path.rfind('/') + 1)] = "";
    }
    return tree;
}

// Packs every file of 1.5, changed or not, since the full archive has to serve whatever is
// installed. The signature is made for version 1.5 alone, without a base version, which sets it
// apart from a delta's.
std::string full_archive() {
    std::vector<zip::WriterEntry> entries;
    for (const auto& f : new_release.files)
        entries.push_back({.name = f.path, .data = f.data});
    return publisher().signed_archive(zip::write_zip(entries), "1.5");
}

const tools::FrameOptions fast{.level = 3, .threads = 0};
// Made once, as the test program starts, and shared by all tests, which sign or alter copies. It
// carries both kinds of delta from 1.4 to 1.5: `patches`, the ordinary one, and `executables`,
// which is optional and has to be checked before it is dereferenced.
const tools::Deltas unsigned_deltas =
    tools::make_deltas(new_release, "1.5", installed_release, "1.4", fast, true);
// A reference, not a copy: it stays valid because unsigned_deltas lives as long as the program,
// and it must be declared after it.
const std::string& unsigned_delta = unsigned_deltas.patches;

// Signs whatever bytes it is given for the pair 1.5 from 1.4. Passing altered() through here gives
// a delta whose signature holds, so that the run gets past the signature and fails at the damage
// itself.
std::string signed_delta(const std::string& bytes = unsigned_delta) {
    return publisher().signed_for(bytes, signature::delta_subject("1.5", "1.4"));
}
// The 2 makes the subject differ from the ordinary delta's, so that neither signature passes for
// the other kind. The default argument dereferences the optional, so the test using it first
// asserts that the delta is there.
std::string signed_executables_delta(const std::string& bytes = *unsigned_deltas.executables) {
    return publisher().signed_for(bytes, signature::delta_subject("1.5", "1.4", 2));
}

// The delta with its manifest or one frame changed, written anew (unsigned).
std::string altered(const std::function<void(delta::Manifest&, std::vector<std::string>& frames)>& change) {
    // Takes the delta apart with the updater's own reader, so the starting point is a delta that
    // reads without error. The manifest and frames are then copied, because `change` needs
    // something it may modify.
    const std::span<const char> bytes(unsigned_delta.data(), unsigned_delta.size());
    const delta::DeltaArchive d = delta::read_delta_archive(bytes, zip::examine_archive(bytes), "1.5", "1.4");
    delta::Manifest m = d.manifest;
    // Runs parallel to m.files: frames[k] belongs to files[k], also for files marked `same`, so an
    // index from patched_file() fits both.
    std::vector<std::string> frames;
    for (const auto& f : d.frames)
        frames.emplace_back(f.begin(), f.end());
    change(m, frames);
    // The manifest is formatted only after `change` has run, so its edits end up in the archive.
    // It is written as the first entry, ahead of the files.
    std::vector<zip::WriterEntry> entries{
        {.name = ".kolbrin-update/delta", .data = delta::format_manifest(m)}};
    // A file marked `same` has no entry of its own, as its contents are already installed. The
    // others are stored as they are, by zip's method 0, so the frame in the archive is byte for
    // byte the one `change` left.
    for (std::size_t k = 0; k < m.files.size(); ++k)
        if (m.files[k].source != delta::Manifest::Source::same)
            entries.push_back({.name = m.files[k].path, .data = frames[k], .method = 0});
    return zip::write_zip(entries);
}

// Finds the renamed library's place in the manifest instead of assuming an order. SIZE_MAX means
// it is not listed, and callers must check for that before using it as an index.
std::size_t patched_file() {
    const std::span<const char> bytes(unsigned_delta.data(), unsigned_delta.size());
    const auto d = delta::read_delta_archive(bytes, zip::examine_archive(bytes), "1.5", "1.4");
    for (std::size_t k = 0; k < d.manifest.files.size(); ++k)
        if (d.manifest.files[k].path == "bin/lib-1.5.dll") return k;
    return SIZE_MAX;
}

// The run over an installation of 1.4 (laid out by hand: no record) against a server that
// answers the request of the delta that understands executables with `executables_answer` (none
// by default), then the delta's with `delta_answer`, and the full archive when asked.
struct DeltaRun {
    UpdaterRun run;
    std::unique_ptr<ScriptedServer> server;
    // Set at the second dialog, from whether anything had been stopped by then. It stays false if
    // no second dialog comes.
    bool stopped_before_second_dialog = false;

    // `setup`: how the system (Kolbrin among it) behaves.
    explicit DeltaRun(const std::string& delta_answer, const FileTree& meanwhile = {},
                      const std::function<void(UpdaterRun&)>& setup = {},
                      const std::string& executables_answer = test_support::not_found) {
        // The answers are tied to the order of the requests, not to their paths: version,
        // executables' delta, then `delta_answer` to whatever is asked third, then the full
        // archive. If the third answer serves, the fourth request never comes. The server has to
        // exist before the run, which needs its host.
        server = std::make_unique<ScriptedServer>(
            std::vector<Script>{{Step::receive(), Step::send(response("1.5")), Step::receive(),
                                 Step::send(executables_answer), Step::receive(), Step::send(delta_answer),
                                 Step::receive(), Step::send(response(full_archive()))}});
        // The installation is written first and `meanwhile` over it, so a path in both ends up
        // with the contents from `meanwhile`. That is how a test changes an installed file or adds
        // a record.
        test_support::write_tree(run.dir.path(), tree_of(installed_release));
        test_support::write_tree(run.dir.path(), meanwhile);
        run.system.deltas = true;
        // Runs after the defaults above are in place and before the updater starts, so it can
        // override them or add callbacks.
        if (setup) setup(run);
        run.frontend.answers = {Frontend::Answer::ok, Frontend::Answer::ok};
        int dialogs = 0;
        // The counter is captured by value and kept inside the callback, hence `mutable`; the
        // local variable stays 0. Only the second call looks at what was stopped: the first dialog
        // comes before the download, the second before the installation.
        run.frontend.on_confirm = [this, dialogs](const std::string&) mutable {
            if (++dialogs == 2) stopped_before_second_dialog = !run.stopped.empty();
        };
        // The whole update happens inside the constructor. When a test has its DeltaRun, the
        // requests, files, log and events are final and can be read in any order.
        run.go("1.4", server->host());
    }
    // Cuts each request down to method and path: "GET /kb/newest HTTP/1.1" and the headers after
    // it become "GET /kb/newest".
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const std::string& r : server->requests()) // (an empty one: the connection closed instead)
            if (!r.empty()) out.push_back(r.substr(0, r.find(" HTTP/1.1")));
        return out;
    }
    std::string log() { return test_support::read_file(run.dir.path() / "update.log"); }
};

TEST(DeltaRun, ADeltaThatServesIsAllThatCrossesTheWire) {
    DeltaRun r(response(signed_delta()));
    // The executables' delta is asked for first and not found by default, so the ordinary delta
    // follows. The absence of update.zip shows that the delta was enough.
    EXPECT_EQ(r.paths(), (std::vector<std::string>{"GET /kb/newest", "GET /kb/1.5/from/1.4.pe.zip",
                                                   "GET /kb/1.5/from/1.4.zip"}));
    EXPECT_EQ(test_support::installed_tree(r.run.dir.path()),
              tree_of(new_release)); // old.txt and lib-1.4 gone
    EXPECT_FALSE(r.stopped_before_second_dialog);
    EXPECT_NE(r.log().find("Delta von \"1.4\": "), std::string::npos) << r.log();
    EXPECT_NE(r.log().find("Entfällt mit der neuen Version: old.txt"), std::string::npos) << r.log();
    // No record here: what goes is what the delta names, and the log says so.
    EXPECT_NE(r.log().find(
                  "Ohne Eintrag der installierten Version: es entfällt, was das Delta als entfallen nennt"),
              std::string::npos)
        << r.log();
    EXPECT_EQ(r.log().find("es wird nichts entfernt"), std::string::npos) << r.log();
}

// Kolbrin writes a file the release drops as it closes (its settings): by the delta, and by the
// full archive over an installation with its record, the file comes back before Kolbrin starts
// again, and the log says why.
TEST(DeltaRun, ADroppedFileKolbrinWritesAsItClosesStays) {
    // The record holds size and hash of each file as 1.4 installed it. With it the full archive
    // can also tell which files are 1.4's own and drop them; without it, that path would remove
    // nothing.
    install::Record record{"1.4", {}, {}};
    for (const auto& f : installed_release.files)
        record.files.push_back({f.path, f.data.size(), false, base::sha256(f.data)});
    // The second pass answers the delta's request with not found, so the fourth scripted answer,
    // the full archive, does the work. Both ways must end in the same tree.
    for (const bool by_delta : {true, false}) {
        DeltaRun r(by_delta ? response(signed_delta()) : test_support::not_found,
                   {{".kolbrin-update/installed", install::format_record(record)}}, [](UpdaterRun& run) {
                       // Writes to old.txt at the moment Kolbrin is asked to close, after the
                       // installation was laid out. Appending keeps the old text, which gives
                       // "dropped by 1.5, saved on close", the contents expected below.
                       run.system.on_request = [&run](test_support::RecordingSystem&) {
                           std::ofstream(run.dir.path() / "old.txt", std::ios::app | std::ios::binary)
                               << ", saved on close";
                       };
                   });
        FileTree expected = tree_of(new_release);
        expected["old.txt"] = "dropped by 1.5, saved on close";
        EXPECT_EQ(test_support::installed_tree(r.run.dir.path()), expected) << by_delta;
        const std::string log = r.log();
        // The positions in the log stand for the order of events: the file has to be back before
        // Kolbrin starts, or it would start without the settings it had just saved.
        const std::size_t returned =
            log.find("Entfällt mit der neuen Version, bleibt aber, da beim Beenden geändert: old.txt");
        EXPECT_NE(returned, std::string::npos) << log;
        EXPECT_LT(returned, log.find("Kolbrin! gestartet")) << log;
        EXPECT_EQ(r.run.system.running_count(), 1);
    }
}

TEST(DeltaRun, ADeltaThatCannotServeLeadsToTheFullArchiveOnce) {
    // Looked up once and asserted before the cases are built, because the lambdas below index the
    // manifest and frames with it while the table is being initialised.
    const std::size_t k = patched_file();
    ASSERT_NE(k, SIZE_MAX);
    struct Case {
        const char* name;
        std::string answer;
        const char* cause; // in the log
    } cases[] = {
        {"none on the server", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "404"},
        {"a server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", "500"},
        {"signed for another pair",
         response(publisher().signed_for(unsigned_delta, signature::delta_subject("1.5", "1.3"))),
         "Die Signatur des Update-Archivs ist ungültig"},
        {"a full archive's signature on a delta", response(publisher().signed_archive(unsigned_delta, "1.5")),
         "Die Signatur des Update-Archivs ist ungültig"},
        {"a truncated delta", response(signed_delta().substr(0, signed_delta().size() - 100)), "Signatur"},
        {"a patch that decodes to another hash",
         response(signed_delta(altered([&](delta::Manifest& m, std::vector<std::string>&) {
             // Only the manifest's expected hash changes; the frame stays intact and the archive
             // is signed anew. Signature and decoding both succeed, and the comparison of hashes
             // has to catch it.
             m.files[k].hash = base::sha256("something else");
         }))),
         "Beschädigter Datenblock im Delta: bin/lib-1.5.dll"},
        {"a frame asking for a huge window",
         response(signed_delta(altered([&](delta::Manifest& m, std::vector<std::string>& frames) {
             // The frame is made from the right contents and the manifest's hash is left alone, so
             // the window it asks for is the one reason to refuse it. The source becomes `whole`
             // because the new frame no longer builds on the old library.
             frames[k] = test_support::wide_frame(rebuilt_library(), 27);
             m.files[k].source = delta::Manifest::Source::whole;
         }))),
         "Beschädigter Datenblock im Delta: bin/lib-1.5.dll"},
    };
    for (const Case& c : cases) {
        DeltaRun r(c.answer);
        EXPECT_EQ(r.paths(), (std::vector<std::string>{"GET /kb/newest", "GET /kb/1.5/from/1.4.pe.zip",
                                                       "GET /kb/1.5/from/1.4.zip", "GET /kb/1.5/update.zip"}))
            << c.name;
        EXPECT_FALSE(r.stopped_before_second_dialog) << c.name;
        FileTree expected = tree_of(new_release);
        // Goes by the start of the case's name: only "a patch…" and "a frame…" carry a valid
        // signature, so only there may the manifest be believed about what 1.5 drops. A new or
        // renamed case has to keep to this, or the wrong tree is expected.
        const bool manifest_verified =
            std::string(c.name).starts_with("a patch") || std::string(c.name).starts_with("a frame");
        if (!manifest_verified) { // without a record or a delta, nothing goes
            expected["bin/lib-1.4.dll"] = library;
            expected["old.txt"] = "dropped by 1.5";
        }
        EXPECT_EQ(test_support::digest(test_support::installed_tree(r.run.dir.path())),
                  test_support::digest(expected))
            << c.name;
        const std::string log = r.log();
        // The cause is searched from this position onwards, so that the same words earlier in the
        // log do not count. Without the fallback line there is no position to start from, hence
        // the assertion.
        const std::size_t fallback = log.find("Delta nicht verwendbar, es folgt das vollständige Archiv: ");
        ASSERT_NE(fallback, std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(log.find(c.cause, fallback), std::string::npos) << c.name << "\n" << log;
        // Every cause has to reach the user as an error the updater knows, not as the message for
        // an unknown one.
        EXPECT_EQ(std::count(r.run.frontend.events.begin(), r.run.frontend.events.end(),
                             "message unbekannter Fehler"),
                  0)
            << c.name;
    }
}

TEST(DeltaRun, ABaseTheUserChangedLeadsToTheFullArchiveAndTheDeltaStillSaysWhatGoes) {
    DeltaRun r(response(signed_delta()), {{"bin/lib-1.4.dll", "changed by the user"}});
    EXPECT_EQ(r.paths(), (std::vector<std::string>{"GET /kb/newest", "GET /kb/1.5/from/1.4.pe.zip",
                                                   "GET /kb/1.5/from/1.4.zip", "GET /kb/1.5/update.zip"}));
    // The full archive rewrites every file; the changed library is dropped by 1.5 but stays, as
    // the user's; old.txt, as 1.4 had it, goes.
    FileTree expected = tree_of(new_release);
    expected["bin/lib-1.4.dll"] = "changed by the user";
    EXPECT_EQ(test_support::installed_tree(r.run.dir.path()), expected);
    EXPECT_NE(r.log().find("bin/lib-1.4.dll"), r.log().find("Delta nicht verwendbar")) << r.log();
    EXPECT_NE(
        r.log().find("Die installierte Datei \"bin/lib-1.4.dll\" ist nicht die, auf der das Delta aufbaut"),
        std::string::npos)
        << r.log();
}

// The delta that understands executables comes first and is all that crosses the wire; one that
// cannot serve leads to today's delta, logged; one whose base changed, to the full archive at once
// (today's delta builds on the same files).
TEST(DeltaRun, TheDeltaThatUnderstandsExecutablesFirstThenTodaysThenTheFullArchive) {
    // Everything below dereferences the optional, in the lambda as well as in
    // signed_executables_delta(), so the test ends here if no such delta was made.
    ASSERT_TRUE(unsigned_deltas.executables);
    // The executables' delta with the app's line changed, written anew (unsigned).
    const auto altered_executables = [](const std::function<void(delta::Manifest::File&)>& change) {
        const std::string& bytes = *unsigned_deltas.executables;
        const std::span<const char> archive(bytes.data(), bytes.size());
        const auto d = delta::read_delta_archive(archive, zip::examine_archive(archive), "1.5", "1.4", 2);
        delta::Manifest m = d.manifest;
        // The manifest's entry goes in first to hold its place at the front. Its text is
        // provisional, since `change` still edits m in the loop, and is replaced once the loop is
        // done.
        std::vector<zip::WriterEntry> entries{
            {.name = ".kolbrin-update/delta", .data = delta::format_manifest(m)}};
        for (std::size_t k = 0; k < m.files.size(); ++k) {
            if (m.files[k].source == delta::Manifest::Source::same) continue;
            if (m.files[k].path == "bin/app.exe") change(m.files[k]);
            // An entry here is three parts in a row: map, left and frame. The manifest's sizes say
            // where each ends, so a map_size of 1 << 30, or 1073741824 bytes, reaches far past the
            // entry and is reported as a block too short.
            entries.push_back({.name = m.files[k].path,
                               .data = std::string(d.executables[k].map) +
                                       std::string(d.executables[k].left) +
                                       std::string(d.frames[k].begin(), d.frames[k].end()),
                               .method = 0});
        }
        // Formats the manifest again, now with the changed line; without this step the altered
        // cases would ship an unaltered delta.
        entries[0].data = delta::format_manifest(m);
        return zip::write_zip(entries);
    };
    const std::string newest = "GET /kb/newest", executables = "GET /kb/1.5/from/1.4.pe.zip",
                      todays = "GET /kb/1.5/from/1.4.zip", full = "GET /kb/1.5/update.zip";
    struct Case {
        const char* name;
        std::string answer;
        FileTree meanwhile;
        // The exact requests expected, in order. The last one also decides which answer the server
        // is given for the request after the executables' delta.
        std::vector<std::string> requests;
        const char* logged; // "" where it served
    } cases[] = {
        {"served", response(signed_executables_delta()), {}, {newest, executables}, ""},
        {"a frame that decodes to another file",
         response(signed_executables_delta(altered_executables(
             [](delta::Manifest::File& f) { f.transformed_hash = base::sha256("other"); }))),
         {},
         {newest, executables, todays},
         "Delta für Programmdateien nicht verwendbar, es folgt das Delta: "
         "Beschädigter Datenblock im Delta: bin/app.exe"},
        {"a map that does not fit its entry",
         response(signed_executables_delta(
             altered_executables([](delta::Manifest::File& f) { f.map_size = 1 << 30; }))),
         {},
         {newest, executables, todays},
         "Delta für Programmdateien nicht verwendbar, es folgt das Delta: Das Delta ist unbrauchbar: "
         "Datenblock zu kurz: bin/app.exe"},
        {"signed as today's delta",
         response(
             publisher().signed_for(*unsigned_deltas.executables, signature::delta_subject("1.5", "1.4"))),
         {},
         {newest, executables, todays},
         "Delta für Programmdateien nicht verwendbar, es folgt das Delta: Die Signatur des Update-Archivs "
         "ist "
         "ungültig"},
        {"today's delta in its place",
         response(signed_delta()),
         {},
         {newest, executables, todays},
         "Delta für Programmdateien nicht verwendbar, es folgt das Delta: Die Signatur"},
        {"the installed executable changed",
         response(signed_executables_delta()),
         {{"bin/app.exe", "changed by the user"}},
         {newest, executables, full},
         "Delta für Programmdateien nicht verwendbar, es folgt das vollständige Archiv: Die installierte "
         "Datei \"bin/app.exe\""},
    };
    for (const Case& c : cases) {
        // The server answers in the order asked: where the full archive follows the first delta
        // at once, it is the second answer.
        DeltaRun r(response(c.requests.back() == full ? full_archive() : signed_delta()), c.meanwhile, {},
                   c.answer);
        // One request after the version where the first delta serves, two in every other case. A
        // delta that is merely unusable leads to today's delta; a changed app.exe skips it.
        EXPECT_EQ(r.paths(), c.requests) << c.name;
        // (After a manifest that verified, the full archive too removes what the release drops.)
        EXPECT_EQ(test_support::digest(test_support::installed_tree(r.run.dir.path())),
                  test_support::digest(tree_of(new_release)))
            << c.name << "\n"
            << r.log();
        const std::string log = r.log();
        // An empty `logged` marks the case that served, where the log has to name the executables'
        // delta as the one used, not a reason for leaving it.
        if (std::string_view(c.logged).empty())
            EXPECT_NE(log.find("Delta für Programmdateien von \"1.4\": "), std::string::npos) << log;
        else
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        EXPECT_FALSE(r.stopped_before_second_dialog) << c.name;
    }
}

} // namespace
} // namespace kolbrin::app
