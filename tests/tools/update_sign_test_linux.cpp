// The publisher's tool, run as the publisher runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "base/failure.hpp"
#include "signature/update_signature.hpp"
#include "support/file_tree.hpp"
#include "support/pe_builder.hpp"
#include "support/platform.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"
#include "update/release_notes.hpp"
#include "update/release_statement.hpp"
#include "update/settings.hpp"
#include "zip/archive_check.hpp"
#include "zip/zip_reader.hpp"

namespace kolbrin::tools {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

struct Publisher {
    test_support::TempDir dir;
    fs::path release = dir.path() / "release", root = dir.path() / "www";

    Publisher() {
        test_support::write_tree(release,
                                 {{"kolbrin.exe", "program"}, {"data/", ""}, {"data/readme.txt", "text"}});
        fs::permissions(release / "kolbrin.exe", fs::perms::owner_exec, fs::perm_options::add);
        fs::create_directories(root);
    }
    // Runs `update-sign publish`; its exit status, and what it wrote to both outputs in `output`.
    int publish(const std::string& version, const std::string& more = "") {
        return run("publish --key '" KOLBRIN_TEST_SIGNING_KEY "' --version '" + version + "' --from '" +
                   release.string() + "' --web-root '" + root.string() + "' " + more);
    }
    // Runs `update-sign` with `arguments` the same way.
    int run(const std::string& arguments) {
        const fs::path out = dir.path() / "out.txt";
        const std::string command =
            std::string(KOLBRIN_UPDATE_SIGN_PROGRAM) + " " + arguments + " > '" + out.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        output = read_file(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string newest() const { return read_file(root / "kb/newest"); }
    std::string output;
};

TEST(UpdateSignPublish, VersionHistories) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    struct Case {
        const char* name;
        std::string published; // before, empty: nothing published yet
        std::string version;
        std::string more;
        bool ok;
        std::vector<std::string> said; // in the output
    };
    const Case cases[] = {
        {"first release", "", "1.5", "", true, {"published version 1.5", "KOLBRIN_UPDATE_PUBLIC_KEYS="}},
        {"1.9 then 1.10",
         "1.9",
         "1.10",
         "",
         false,
         {"1.10 is not greater than the published 1.9", "--force"}},
        {"1.9 then 1.91", "1.9", "1.91", "", true, {"published version 1.91"}},
        {"the same again", "1.9", "1.9", "", false, {"not greater"}},
        {"unparsable", "1.9", "2.0beta", "", false, {"'2.0beta' ist kein gültiger Gleitkommawert"}},
        {"a blank in it", "1.9", " 2", "", false, {"cannot stand in a URL path"}},
        {"forced", "1.9", "1.10", "--force", true, {"warning", "published version 1.10"}},
    };
    for (const auto& c : cases) {
        Publisher p;
        if (!c.published.empty()) test_support::write_tree(p.root, {{"kb/newest", c.published}});
        EXPECT_EQ(p.publish(c.version, c.more), c.ok ? 0 : 1) << c.name << ": " << p.output;
        for (const auto& text : c.said)
            EXPECT_NE(p.output.find(text), std::string::npos)
                << c.name << ": no \"" << text << "\" in " << p.output;
        EXPECT_EQ(p.newest(), c.ok ? c.version : c.published) << c.name;
        EXPECT_EQ(fs::exists(p.root / "kb" / c.version / "update.zip"), c.ok) << c.name;
    }
}

TEST(UpdateSignPublish, TheSameFilesGiveTheSameArchive) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    Publisher first, second;
    ASSERT_EQ(first.publish("1.5"), 0) << first.output;
    ASSERT_EQ(second.publish("1.5"), 0) << second.output;
    const std::string a = read_file(first.root / "kb/1.5/update.zip"),
                      b = read_file(second.root / "kb/1.5/update.zip");
    // Identical up to the signature in the comment (ECDSA signatures differ each time).
    const std::size_t comment = zip::find_end_record({a.data(), a.size()}).offset + 22;
    EXPECT_EQ(a.substr(0, comment), b.substr(0, comment));
    EXPECT_NO_THROW(zip::check_update_archive({a.data(), a.size()}));
    // Both verify with the public key the tool printed, as the updater checks them.
    for (const Publisher* p : {&first, &second}) {
        const std::size_t at = p->output.find("KOLBRIN_UPDATE_PUBLIC_KEYS=");
        ASSERT_NE(at, std::string::npos) << p->output;
        const std::string key = p->output.substr(at + 27, p->output.find('\n', at) - at - 27);
        const std::string verify = std::string(KOLBRIN_UPDATE_SIGN_PROGRAM) + " verify --public-key '" + key +
                                   "' --version 1.5 '" + (p->root / "kb/1.5/update.zip").string() +
                                   "' >/dev/null";
        EXPECT_EQ(std::system(verify.c_str()), 0);
    }
    // Sorted names, the execute bit kept, the empty folder kept as a folder.
    const auto entries = zip::examine_archive({a.data(), a.size()}).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "data/readme.txt");
    EXPECT_EQ(entries[1].name, "kolbrin.exe");
    EXPECT_EQ(entries[1].header.ExternalAttributes >> 16, 0100755u);
}

TEST(UpdateSignPublish, NothingIsWrittenForAnArchiveTheUpdaterRefusesOrAFailedWrite) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    for (const test_support::FileTree& refused :
         {test_support::FileTree{{"a:b.txt", "Windows cannot store this name"}},
          test_support::FileTree{{"Readme.txt", "one"}, {"README.TXT", "the same name on Windows"}}}) {
        Publisher p;
        test_support::write_tree(p.root, {{"kb/newest", "1.4"}});
        test_support::write_tree(p.release, refused);
        EXPECT_EQ(p.publish("1.5"), 1);
        EXPECT_NE(p.output.find("the updater would refuse this archive"), std::string::npos) << p.output;
        EXPECT_EQ(p.newest(), "1.4");
        EXPECT_FALSE(fs::exists(p.root / "kb/1.5"));
    }
    {
        // A file stands where the version's folder must go: the archive cannot be written, and
        // kb/newest still names the version before.
        Publisher p;
        test_support::write_tree(p.root, {{"kb/newest", "1.4"}, {"kb/1.5", "in the way"}});
        EXPECT_EQ(p.publish("1.5"), 1);
        EXPECT_EQ(p.newest(), "1.4");
    }
    {
        Publisher p;
        fs::remove(p.release / "kolbrin.exe");
        EXPECT_EQ(p.publish("1.5"), 0);
        EXPECT_NE(p.output.find("has no kolbrin.exe"), std::string::npos) << p.output;
    }
}

// A path that is a file in one release and a folder in the next (either way) is published with a
// warning that names it; an unchanged release gets none.
TEST(UpdateSignPublish, AChangeOfAPathsKindIsWarnedOf) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    Publisher p;
    ASSERT_EQ(p.publish("1.1", "--deltas 0"), 0) << p.output;
    ASSERT_EQ(p.publish("1.2", "--deltas 0"), 0) << p.output;
    EXPECT_EQ(p.output.find("warning"), std::string::npos) << p.output;
    fs::remove_all(p.release / "data");
    test_support::write_tree(p.release, {{"data", "now a file"}});
    ASSERT_EQ(p.publish("1.3", "--deltas 0"), 0) << p.output;
    EXPECT_NE(p.output.find("warning: data is a file here and was a folder in 1.2"), std::string::npos)
        << p.output;
    fs::remove(p.release / "data");
    test_support::write_tree(p.release, {{"data/readme.txt", "back"}});
    ASSERT_EQ(p.publish("1.4", "--deltas 0"), 0) << p.output;
    EXPECT_NE(p.output.find("warning: data is a folder here and was a file in 1.3"), std::string::npos)
        << p.output;
}

TEST(UpdateSignPublish, DeltasFromTheHighestEarlierReleasesThatATrustedKeySigned) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    Publisher p;
    std::string library(200000, '\0');
    std::uint32_t x = 3;
    for (char& c : library)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const auto release = [&](int change) {
        library[static_cast<std::size_t>(change) * 1000] ^= 1;
        test_support::write_tree(p.release, {{"lib.dll", library}});
    };
    for (const char* version : {"1.1", "1.2", "1.3", "1.4"}) {
        release(version[2] - '0');
        ASSERT_EQ(p.publish(version), 0) << p.output;
    }
    // 1.4 has deltas from the three highest before it; 1.2 only from 1.1.
    EXPECT_EQ(test_support::installed_tree(p.root / "kb/1.4/from").size(), 3u);
    for (const char* from : {"1.1", "1.2", "1.3"})
        EXPECT_LT(fs::file_size(p.root / "kb/1.4/from" / (std::string(from) + ".zip")), 5000u) << from;
    EXPECT_TRUE(fs::exists(p.root / "kb/1.2/from/1.1.zip"));

    // An earlier archive no trusted key signed serves as no base (a warning names it) and takes no
    // place among the K, nor does a folder whose name is no version; --deltas 1 takes the highest
    // that verifies.
    test_support::write_tree(p.root, {{"kb/1.45/update.zip", "not an archive"}, {"kb/beta/update.zip", "x"}});
    release(5);
    ASSERT_EQ(p.publish("1.5", "--deltas 1"), 0) << p.output;
    EXPECT_NE(p.output.find("no delta from 1.45"), std::string::npos) << p.output;
    EXPECT_EQ(test_support::installed_tree(p.root / "kb/1.5/from").size(), 1u);
    EXPECT_TRUE(fs::exists(p.root / "kb/1.5/from/1.4.zip"));
    ASSERT_EQ(p.publish("1.5", "--force --deltas 2"), 0) << p.output;           // published again: new deltas
    EXPECT_EQ(test_support::installed_tree(p.root / "kb/1.5/from").size(), 2u); // 1.4 and 1.3 (1.45 refused)
    EXPECT_TRUE(fs::exists(p.root / "kb/1.5/from/1.3.zip"));

    // A release that shares nothing with the one before gets no delta: not below 90 % of it.
    std::string other(200000, '\0');
    for (char& c : other)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    test_support::write_tree(p.release, {{"lib.dll", other}});
    ASSERT_EQ(p.publish("1.6", "--deltas 1"), 0) << p.output;
    EXPECT_NE(p.output.find("no delta from 1.5"), std::string::npos) << p.output;
    EXPECT_FALSE(fs::exists(p.root / "kb/1.6/from/1.5.zip"));
}

std::optional<update::ReleaseNotes> notes_of(const Publisher& p, const std::string& version);

// An executable whose code moved gets a delta of its own beside today's, signed as that format;
// today's delta is byte for byte what a publish without the new kind writes (its signature aside),
// and the notes name it alone.
TEST(UpdateSignPublish, ExecutablesGetADeltaOfTheirOwnBesideTodaysUnchanged) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    Publisher p;
    test_support::write_tree(p.release, {{"bin/app.exe", test_support::program_image(1)}});
    ASSERT_EQ(p.publish("1.1"), 0) << p.output;
    test_support::write_tree(p.release, {{"bin/app.exe", test_support::program_image(2)}});
    ASSERT_EQ(p.publish("1.2"), 0) << p.output;
    const fs::path executables = p.root / "kb/1.2/from/1.1.pe.zip", todays = p.root / "kb/1.2/from/1.1.zip";
    ASSERT_TRUE(fs::exists(executables)) << p.output;
    EXPECT_LT(fs::file_size(executables) * 2, fs::file_size(todays));
    const auto keys = *signature::parse_public_keys(update::trusted_update_keys());
    const std::string signed_executables = read_file(executables);
    const std::span<const char> bytes(signed_executables.data(), signed_executables.size());
    EXPECT_NO_THROW(signature::check_delta_signature("1.2", "1.1", bytes, keys, 2));
    EXPECT_THROW(signature::check_delta_signature("1.2", "1.1", bytes, keys, 1), base::Failure);
    const auto notes = notes_of(p, "1.2");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->deltas.size(), 1u);
    EXPECT_EQ(notes->deltas[0].from, "1.1");
    EXPECT_EQ(notes->deltas[0].size, fs::file_size(todays));

    const auto unsigned_part = [](const fs::path& path) {
        const std::string archive = read_file(path);
        return std::string(signature::signed_message_for("", {archive.data(), archive.size()}).archive_part);
    };
    const std::string with_executables = unsigned_part(todays);
    ASSERT_EQ(p.publish("1.2", "--force --no-executable-deltas"), 0) << p.output;
    EXPECT_FALSE(fs::exists(executables));
    EXPECT_EQ(unsigned_part(todays), with_executables);
}

} // namespace
} // namespace kolbrin::tools

namespace kolbrin::tools {
namespace {

// The web root's statement, read as the updater reads it, and checked against the keys it trusts.
update::ReleaseStatement statement_of(const Publisher& p) {
    const auto s = update::parse_release_statement(read_file(p.root / "kb/release"));
    EXPECT_TRUE(s) << read_file(p.root / "kb/release");
    if (!s) return {};
    EXPECT_TRUE(signature::release_statement_signed(
        s->signed_text, s->signature, *signature::parse_public_keys(update::trusted_update_keys())));
    return *s;
}

// Each publish writes a statement that follows the one before; `release` signs the current one
// again for a new expiry (its plan going on as it was) or a new share (a plan begun now), and
// touches no archive.
TEST(UpdateSignRelease, EachStatementFollowsTheOneBefore) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    Publisher p;
    const std::string key = "--key '" KOLBRIN_TEST_SIGNING_KEY "' --web-root '" + p.root.string() + "'";
    const auto near = [](update::Seconds t, update::Seconds expected) {
        return t >= expected - 60 && t <= expected + 60;
    };
    const update::Seconds day = 86400;

    ASSERT_EQ(p.publish("1.5"), 0) << p.output;
    auto s = statement_of(p);
    EXPECT_EQ(s.version, "1.5");
    EXPECT_EQ(s.sequence, 1u);
    EXPECT_EQ(s.rollout, 100u);
    EXPECT_EQ(s.phased_days, std::nullopt);
    EXPECT_TRUE(near(s.issued, update::utc_now()));
    EXPECT_TRUE(near(s.expires, update::utc_now() + 14 * day));

    ASSERT_EQ(p.publish("1.6", "--rollout 10 --phased 7 --expires 3"), 0) << p.output;
    const auto phased = statement_of(p);
    EXPECT_EQ(phased.version, "1.6");
    EXPECT_EQ(phased.sequence, 2u);
    EXPECT_EQ(phased.rollout, 10u);
    EXPECT_EQ(phased.phased_days, 7u);
    EXPECT_TRUE(near(phased.expires, update::utc_now() + 3 * day));

    const std::string archive = read_file(p.root / "kb/1.6/update.zip");
    ASSERT_EQ(p.run("release " + key + " --expires 30"), 0) << p.output;
    s = statement_of(p);
    EXPECT_EQ(s.sequence, 3u);
    EXPECT_EQ(s.version, "1.6");
    EXPECT_EQ(s.issued, phased.issued); // the phase goes on from where it began
    EXPECT_EQ(s.rollout, 10u);
    EXPECT_EQ(s.phased_days, 7u);
    EXPECT_TRUE(near(s.expires, update::utc_now() + 30 * day));
    EXPECT_EQ(read_file(p.root / "kb/1.6/update.zip"), archive);
    EXPECT_EQ(p.newest(), "1.6");

    ASSERT_EQ(p.run("release " + key + " --rollout 0"), 0) << p.output;
    s = statement_of(p);
    EXPECT_EQ(s.sequence, 4u);
    EXPECT_EQ(s.rollout, 0u);
    EXPECT_EQ(s.phased_days, std::nullopt); // a pulled release does not grow back
    EXPECT_TRUE(near(s.expires, update::utc_now() + 14 * day));
}

TEST(UpdateSignRelease, WhatCannotBeSignedAgainIsRefused) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    Publisher p;
    const std::string key = "--key '" KOLBRIN_TEST_SIGNING_KEY "' --web-root '" + p.root.string() + "'";
    EXPECT_EQ(p.run("release " + key), 1);
    EXPECT_NE(p.output.find("publish or promote a release first"), std::string::npos) << p.output;
    for (const std::string bad : {"--rollout 101", "--phased 0", "--expires 0", "--rollout x", "--phased"})
        EXPECT_EQ(p.run("release " + key + " " + bad), 2) << bad;
    ASSERT_EQ(p.publish("1.5"), 0) << p.output;
    ASSERT_EQ(p.publish("1.6"), 0) << p.output;
    // The statement changed behind the publisher's back, its signature kept: not signed again.
    std::string text = read_file(p.root / "kb/release");
    const std::string changed = text.replace(text.find("version 1.6"), 11, "version 1.5");
    test_support::write_tree(p.root, {{"kb/release", changed}});
    EXPECT_EQ(p.run("release " + key), 1);
    EXPECT_NE(p.output.find("is not signed by this key"), std::string::npos) << p.output;
    EXPECT_EQ(read_file(p.root / "kb/release"), changed);
    // One the updater cannot read: its sequence is unknown, so nothing is published over it.
    test_support::write_tree(p.root, {{"kb/release", "KOLBRIN-RELEASE 1\nversion 1.6\n"}});
    EXPECT_EQ(p.publish("1.7"), 1);
    EXPECT_NE(p.output.find("cannot be read by the updater"), std::string::npos) << p.output;
    EXPECT_EQ(p.newest(), "1.6");
}

// A channel's statement, read as the updater reads it, signed under that channel's subject alone.
update::ReleaseStatement channel_statement_of(const Publisher& p, const std::string& channel) {
    const fs::path path = p.root / "kb/channels" / channel / "release";
    const auto s = update::parse_release_statement(read_file(path));
    EXPECT_TRUE(s) << read_file(path);
    if (!s) return {};
    const auto keys = *signature::parse_public_keys(update::trusted_update_keys());
    EXPECT_TRUE(signature::release_statement_signed(s->signed_text, s->signature, keys, channel));
    EXPECT_FALSE(signature::release_statement_signed(s->signed_text, s->signature, keys));
    return *s;
}

// Publishing to a channel writes the version's files and the channel's statement, and leaves what
// installed updaters read as it was; promote names a published version in a statement, never one
// below what it names without --force, never one that is not there or does not verify.
TEST(UpdateSignChannels, PublishReleaseAndPromote) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    Publisher p;
    const std::string key = "--key '" KOLBRIN_TEST_SIGNING_KEY "' --web-root '" + p.root.string() + "'";
    ASSERT_EQ(p.publish("1.5"), 0) << p.output;
    const std::string stable = read_file(p.root / "kb/release");

    ASSERT_EQ(p.publish("1.6", "--channel beta"), 0) << p.output;
    EXPECT_TRUE(fs::exists(p.root / "kb/1.6/update.zip"));
    EXPECT_EQ(p.newest(), "1.5");
    EXPECT_EQ(read_file(p.root / "kb/release"), stable);
    auto beta = channel_statement_of(p, "beta");
    EXPECT_EQ(beta.version, "1.6");
    EXPECT_EQ(beta.sequence, 1u);
    // Below what the channel names: refused as for stable.
    EXPECT_EQ(p.publish("1.5.9", "--channel beta"), 1) << p.output;

    ASSERT_EQ(p.run("release " + key + " --channel beta --rollout 50"), 0) << p.output;
    beta = channel_statement_of(p, "beta");
    EXPECT_EQ(beta.sequence, 2u);
    EXPECT_EQ(beta.rollout, 50u);
    EXPECT_EQ(read_file(p.root / "kb/release"), stable);

    // 1.6 promoted to stable: its statement and kb/newest, the sequence above stable's.
    ASSERT_EQ(p.run("promote " + key + " --version 1.6"), 0) << p.output;
    EXPECT_EQ(statement_of(p).version, "1.6");
    EXPECT_EQ(statement_of(p).sequence, 2u);
    EXPECT_EQ(p.newest(), "1.6");
    // Back down only with --force.
    EXPECT_EQ(p.run("promote " + key + " --version 1.5 --channel beta"), 1);
    EXPECT_NE(p.output.find("is below 1.6"), std::string::npos) << p.output;
    EXPECT_EQ(channel_statement_of(p, "beta").version, "1.6");
    ASSERT_EQ(p.run("promote " + key + " --version 1.5 --channel beta --force"), 0) << p.output;
    EXPECT_EQ(channel_statement_of(p, "beta").version, "1.5");
    EXPECT_EQ(channel_statement_of(p, "beta").sequence, 3u);

    // Nothing is named that is not published whole and signed.
    EXPECT_EQ(p.run("promote " + key + " --version 1.9 --channel beta"), 1);
    EXPECT_NE(p.output.find("does not exist"), std::string::npos) << p.output;
    std::string archive = read_file(p.root / "kb/1.6/update.zip");
    archive[40] ^= 1;
    test_support::write_tree(p.root, {{"kb/1.6/update.zip", archive}});
    EXPECT_EQ(p.run("promote " + key + " --version 1.6 --channel beta"), 1);
    EXPECT_NE(p.output.find("does not verify"), std::string::npos) << p.output;
    EXPECT_EQ(channel_statement_of(p, "beta").version, "1.5");
    for (const std::string bad : {"--channel Beta", "--channel ../x", "--channel"})
        EXPECT_EQ(p.run("release " + key + " " + bad), 2) << bad;
    EXPECT_EQ(p.run("promote " + key), 2) << "promote names a version";
}

// V's notes document as the updater would read it; fails the test where it does not verify.
std::optional<update::ReleaseNotes> notes_of(const Publisher& p, const std::string& version) {
    std::string why;
    auto notes =
        update::verified_release_notes(read_file(p.root / "kb" / version / "notes"), version,
                                       *signature::parse_public_keys(update::trusted_update_keys()), &why);
    EXPECT_TRUE(notes) << version << ": " << why;
    return notes;
}

// Each version's notes document carries its own notes and those of the earlier versions, newest
// first and copied only from documents that verify, the sizes of what was written, and whether it
// may be skipped; `update-sign notes` signs it again without touching an archive.
TEST(UpdateSignNotes, NotesGoWithEachVersionAndAreSignedAgainAlone) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    Publisher p;
    test_support::write_tree(p.dir.path(),
                             {{"1.5.txt", "Schneller.\r\n- Neue Knöpfe\r\n"}, {"1.6.txt", "Sicherer."}});
    // Enough that stays the same for deltas well below the full archive.
    test_support::write_tree(p.release, {{"data/library.bin", test_support::random_bytes(200'000, 7)}});
    ASSERT_EQ(p.publish("1.4"), 0) << p.output;
    ASSERT_EQ(p.publish("1.5", "--notes '" + (p.dir.path() / "1.5.txt").string() + "'"), 0) << p.output;
    test_support::write_tree(p.release, {{"data/readme.txt", "text of 1.6"}});
    ASSERT_EQ(p.publish("1.6", "--important --notes '" + (p.dir.path() / "1.6.txt").string() + "'"), 0)
        << p.output;
    const auto notes = notes_of(p, "1.6");
    ASSERT_TRUE(notes);
    EXPECT_TRUE(notes->important);
    EXPECT_EQ(notes->sections, (std::vector<update::ReleaseNotes::Section>{
                                   {"1.6", {"Sicherer."}}, {"1.5", {"Schneller.", "- Neue Knöpfe"}}}));
    EXPECT_EQ(notes->full_size, fs::file_size(p.root / "kb/1.6/update.zip"));
    ASSERT_EQ(notes->deltas.size(), 2u) << p.output;
    for (const auto& d : notes->deltas)
        EXPECT_EQ(d.size, fs::file_size(p.root / "kb/1.6/from" / (d.from + ".zip"))) << d.from;
    const auto earlier = notes_of(p, "1.4");
    ASSERT_TRUE(earlier);
    EXPECT_TRUE(earlier->sections.empty());
    EXPECT_FALSE(earlier->important);

    // Signed again: no longer important, the notes kept; then new notes. The archive stays.
    const std::string archive = read_file(p.root / "kb/1.6/update.zip");
    const std::string key =
        "--key '" KOLBRIN_TEST_SIGNING_KEY "' --web-root '" + p.root.string() + "' --version 1.6";
    ASSERT_EQ(p.run("notes " + key + " --not-important"), 0) << p.output;
    auto again = notes_of(p, "1.6");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->important);
    EXPECT_EQ(again->sections, notes->sections);
    test_support::write_tree(p.dir.path(), {{"new.txt", "Neu geschrieben."}});
    ASSERT_EQ(p.run("notes " + key + " --notes '" + (p.dir.path() / "new.txt").string() + "'"), 0)
        << p.output;
    again = notes_of(p, "1.6");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sections.front().lines, std::vector<std::string>{"Neu geschrieben."});
    EXPECT_EQ(read_file(p.root / "kb/1.6/update.zip"), archive);

    // A document planted for an earlier version is never signed along.
    std::string planted = read_file(p.root / "kb/1.5/notes");
    planted.replace(planted.find("Schneller."), 10, "Gefaelscht");
    test_support::write_tree(p.root, {{"kb/1.5/notes", planted}});
    ASSERT_EQ(p.publish("1.7", "--deltas 0"), 0) << p.output;
    const auto latest = notes_of(p, "1.7");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->sections, (std::vector<update::ReleaseNotes::Section>{{"1.6", {"Neu geschrieben."}}}));
    EXPECT_NE(p.output.find("the notes of 1.5 are left out"), std::string::npos) << p.output;
}

// The notes of all versions together stay within 64 KiB, the oldest left out first; a notes file
// that cannot be notes is refused before anything is written.
TEST(UpdateSignNotes, TheNotesAreBoundedAndABadFileIsRefused) {
    if (std::string(KOLBRIN_TEST_SIGNING_KEY).empty()) SKIP_OR_FAIL_IN_CI("no signing key configured");
    Publisher p;
    test_support::write_tree(p.dir.path(), {{"full.txt", std::string(update::max_version_notes, 'a')}});
    for (const std::string version : {"2.1", "2.2", "2.3", "2.4", "2.5"})
        ASSERT_EQ(p.publish(version, "--deltas 0 --notes '" + (p.dir.path() / "full.txt").string() + "'"), 0)
            << p.output;
    const auto notes = notes_of(p, "2.5");
    ASSERT_TRUE(notes);
    std::vector<std::string> versions;
    for (const auto& s : notes->sections)
        versions.push_back(s.version);
    EXPECT_EQ(versions, (std::vector<std::string>{"2.5", "2.4", "2.3"})); // a fourth would pass 64 KiB

    struct Case {
        const char* name;
        std::string text;
        std::string said;
    };
    const Case cases[] = {
        {"not UTF-8", "caf\xc3", "kein UTF-8"},
        {"a control character", "eins\tzwei", "ein Steuerzeichen"},
        {"too long", std::string(update::max_version_notes + 1, 'a'), "länger als 16384 Bytes"},
    };
    for (const Case& c : cases) {
        test_support::write_tree(p.dir.path(), {{"bad.txt", c.text}});
        EXPECT_EQ(p.publish("3.0", "--notes '" + (p.dir.path() / "bad.txt").string() + "'"), 1) << c.name;
        EXPECT_NE(p.output.find(c.said), std::string::npos) << c.name << ": " << p.output;
        EXPECT_FALSE(fs::exists(p.root / "kb/3.0")) << c.name;
        EXPECT_EQ(p.newest(), "2.5") << c.name;
    }
}

} // namespace
} // namespace kolbrin::tools
