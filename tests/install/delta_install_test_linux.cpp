// An installation updated from a delta (made here with the publisher's half, Linux only): the
// same tree as from the full archive, what the delta drops removed, the bases checked first.
#include <gtest/gtest.h>

#include <algorithm>

#include "delta/delta_archive.hpp"
#include "install/installation.hpp"
#include "install/record.hpp"
#include "support/faulty_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"
#include "tools/delta_maker.hpp"
#include "zip/zip_writer.hpp"

namespace kolbrin::install {
namespace {

namespace fs = std::filesystem;
using install::release_of;
using test_support::FileTree;
using tools::Release;

// Packs a whole release into one zip in memory: an entry for each file with its Unix mode, then an
// entry for each folder the release lists. Folders that merely hold files get no entry of their
// own; only those in `folders` do, such as "empty" in release two.
std::string full_archive(const Release& r) {
    std::vector<zip::WriterEntry> entries;
    // The high byte 3 of `made_by` marks the entry as made on Unix, which gives the upper 16 bits
    // of the external attributes their meaning as a file mode. Hence the shift: 0100755 is a
    // regular file its owner may execute, 0100644 one that nobody may.
    for (const auto& f : r.files)
        entries.push_back({.name = f.path,
                           .data = f.data,
                           .made_by = (3 << 8) | 20,
                           .external_attributes = (f.executable ? 0100755u : 0100644u) << 16});
    // The slash at the end is what makes a zip entry a folder: "empty" is written as "empty/",
    // stored (method 0) because it has no content.
    for (const auto& folder : r.folders)
        entries.push_back({.name = folder + "/", .method = 0});
    return zip::write_zip(entries);
}

// Takes an installation through the whole sequence of lock, prepare, commit and clean-up. With
// `dropped`, the files that manifest names as dropped are handed to the preparation as well.
void install_full(const test_support::TempDir& dir, const Release& r, const std::string& version,
                  const delta::Manifest* dropped = nullptr) {
    const std::string archive = full_archive(r);
    Installation installation(test_support::installation_directory(dir));
    installation.lock();
    // `listed` is a named local because the preparation gets its address. Without a manifest a
    // null pointer is passed, not the empty list, so "no list given" and "a list with nothing in
    // it" stay apart.
    const auto listed = dropped != nullptr ? dropped_by(*dropped) : std::vector<Record::File>{};
    test_support::prepare_archive(installation, archive, version, dropped != nullptr ? &listed : nullptr);
    installation.commit();
    installation.clean_up();
}

// The target comes first and the base second: make_delta(two, "2", one, "1") leads from release 1
// to release 2.
std::string make_delta(const Release& to, const std::string& version, const Release& from,
                       const std::string& from_version) {
    return tools::make_delta(to, version, from, from_version, {.level = 3, .threads = 0});
}

// The frames are views of `bytes`, which must outlive the result.
delta::DeltaArchive read(const std::string& bytes, const std::string& version, const std::string& from) {
    const std::span<const char> archive(bytes.data(), bytes.size());
    return delta::read_delta_archive(archive, zip::examine_archive(archive), version, from);
}

// Runs the same sequence as install_full, but from a delta, and hands back what the preparation
// reported so that the caller can check the list of removed files.
Installation::Prepared install_delta(const test_support::TempDir& dir, const delta::DeltaArchive& d) {
    Installation installation(test_support::installation_directory(dir));
    installation.lock();
    const auto prepared = installation.prepare(release_of(d));
    installation.commit();
    installation.clean_up();
    return prepared;
}

// The tree with each file's execute bit: "x " before the content of an executable file.
FileTree with_modes(const fs::path& root) {
    // Folders end in "/" and are passed over, as their execute bit means that they may be entered.
    // `content` refers into the tree, so the mark is set in place, and a single comparison of
    // trees then covers content and mode together: an executable "program" reads "x program".
    FileTree tree = test_support::installed_tree(root);
    for (auto& [path, content] : tree)
        if (!path.ends_with("/") &&
            (fs::status(root / path).permissions() & fs::perms::owner_exec) != fs::perms::none)
            content = "x " + content;
    return tree;
}

using test_support::random_bytes;

// Random bytes hardly compress. This must stay above `one`, which copies it while the globals are
// initialised in the order they are written.
const std::string library = random_bytes(100000, 1);
// The library as a new build would leave it: the same length, with one bit flipped in each of two
// bytes far apart. Nearly all of it can therefore be taken from the old file.
std::string rebuilt_library() {
    std::string data = library;
    data[500] ^= 1;
    data[70000] ^= 1;
    return data;
}

// Each file is a case of its own: a library to be renamed, a text to be changed, an executable
// that stays, the only file of a folder, a dropped file, a script whose mode changes, and one left
// alone. Release two takes its "unchanged.bin" by index 6, so a file inserted before it here
// shifts that.
const Release one{{{"bin/lib-1.2.dll", library, false},
                   {"changed.txt", "one two three four five", false},
                   {"kolbrin.exe", "program", true},
                   {"plugins/old.dll", "an old plugin", false},
                   {"removed.txt", "gone soon", false},
                   {"script.sh", "#!/bin/sh\n", false},
                   {"unchanged.bin", random_bytes(5000, 2), false}},
                  {}};
// The library changes both name and content, "script.sh" gains only the execute bit, and "empty"
// is a folder without files.
const Release two{{{"added.txt", "new here", false},
                   {"bin/lib-1.3.dll", rebuilt_library(), false},
                   {"changed.txt", "one two THREE four five", false},
                   {"kolbrin.exe", "program", true},
                   {"script.sh", "#!/bin/sh\n", true},
                   {"unchanged.bin", one.files[6].data, false}},
                  {"empty"}};

// Brings two directories to the same starting state, updates one from the delta and the other from
// the full archive, and compares their trees and records. The result is then held against a tree
// written out by hand, since two equally wrong trees would also agree.
TEST(DeltaInstallation, ADeltaLeavesTheTreeTheFullArchiveLeaves) {
    struct Case {
        const char* name;
        bool with_record; // installed by the updater, else laid out by hand
        FileTree added_by_user;
    } cases[] = {
        {"over an installation with a record", true, {}},
        {"over one without a record: the delta still says what goes", false, {}},
        {"a file the user added stays, and keeps its folder", true, {{"plugins/mine.dll", "the user's"}}},
    };
    for (const Case& c : cases) {
        test_support::TempDir by_delta, by_full;
        for (const auto* dir : {&by_delta, &by_full}) {
            if (c.with_record) {
                install_full(*dir, one, "1");
            } else {
                FileTree tree;
                for (const auto& f : one.files)
                    tree[f.path] = f.data;
                test_support::write_tree(dir->path(), tree);
                // A FileTree holds no modes, so the bit is set by hand. It has to be there before
                // the update, because a replaced file keeps its bits and the expected tree has "x
                // program".
                fs::permissions(dir->path() / "kolbrin.exe", fs::perms::owner_exec, fs::perm_options::add);
            }
            test_support::write_tree(dir->path(), c.added_by_user);
        }
        const std::string bytes = make_delta(two, "2", one, "1");
        const delta::DeltaArchive d = read(bytes, "2", "1");
        const auto prepared = install_delta(by_delta, d);
        // The full archive, removing what the same delta says the release drops.
        install_full(by_full, two, "2", &d.manifest);
        EXPECT_EQ(test_support::digest(with_modes(by_delta.path())),
                  test_support::digest(with_modes(by_full.path())))
            << c.name;
        EXPECT_EQ(test_support::record_of(by_delta.path()), test_support::record_of(by_full.path()))
            << c.name;
        // The old library counts as removed, since its successor has another path. Only files are
        // listed: the emptied "plugins/" goes too but isn't named here.
        EXPECT_EQ(prepared.removed,
                  (std::vector<std::string>{"bin/lib-1.2.dll", "plugins/old.dll", "removed.txt"}))
            << c.name;
        FileTree expected = {{"added.txt", "new here"},
                             {"bin/", ""},
                             {"bin/lib-1.3.dll", rebuilt_library()},
                             {"changed.txt", "one two THREE four five"},
                             {"empty/", ""},
                             {"kolbrin.exe", "x program"},
                             {"script.sh", "#!/bin/sh\n"},
                             {"unchanged.bin", one.files[6].data}};
        // (A replaced file keeps its permission bits, from the full archive as from a delta.)
        if (!c.added_by_user.empty()) expected.insert({{"plugins/", ""}, {"plugins/mine.dll", "the user's"}});
        EXPECT_EQ(test_support::digest(with_modes(by_delta.path())), test_support::digest(expected))
            << c.name;
        // The record counts files only: six for release two, without the folder "empty".
        const auto record = parse_record(test_support::record_of(by_delta.path()));
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->version, "2");
        EXPECT_EQ(record->files.size(), two.files.size());
    }
}

TEST(DeltaInstallation, AChangedBaseIsFoundBeforeAnythingIsDecodedOrTouched) {
    const std::string bytes = make_delta(two, "2", one, "1");
    const delta::DeltaArchive d = read(bytes, "2", "1");
    struct Case {
        const char* name;
        // Files written over the installed release 1 before the update is prepared.
        FileTree meanwhile;
        // The path that BaseChanged has to name.
        std::string base;
    } cases[] = {
        {"a patched file's base", {{"bin/lib-1.2.dll", "damaged"}}, "bin/lib-1.2.dll"},
        {"an unchanged file", {{"unchanged.bin", "changed by the user"}}, "unchanged.bin"},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        install_full(dir, one, "1");
        test_support::write_tree(dir.path(), c.meanwhile);
        // Read after the damage, so the comparison below expects the damaged file to be left
        // exactly as it was found.
        const FileTree before = test_support::read_tree(dir.path());
        Installation installation(test_support::installation_directory(dir));
        installation.lock();
        try {
            installation.prepare(release_of(d));
            ADD_FAILURE() << c.name << ": prepared";
        } catch (const BaseChanged& changed) {
            EXPECT_EQ(changed.path(), c.base);
        }
        EXPECT_EQ(test_support::read_tree(dir.path()), before) << c.name;
    }
    // A base missing altogether, or a link in its place, is a changed base too.
    test_support::TempDir dir;
    install_full(dir, one, "1");
    // The link can only be made once the name is free. It leads to a file that exists, so it can't
    // pass for a missing one.
    fs::remove(dir.path() / "bin/lib-1.2.dll");
    fs::create_symlink(dir.path() / "changed.txt", dir.path() / "bin/lib-1.2.dll");
    Installation installation(test_support::installation_directory(dir));
    installation.lock();
    EXPECT_THROW(installation.prepare(release_of(d)), BaseChanged);
}

// A base that changes after its check, when its frame is about to be decoded: read anew and
// hashed from the very bytes decoded from, it is found changed (BaseChanged: the full archive
// serves), never decoded from as it is cut short under the decoder.
TEST(DeltaInstallation, ABaseChangedWhileTheDeltaDecodesIsFoundNotDecodedFrom) {
    const std::string bytes = make_delta(two, "2", one, "1");
    const delta::DeltaArchive d = read(bytes, "2", "1");
    ASSERT_TRUE(std::any_of(d.manifest.files.begin(), d.manifest.files.end(), [](const auto& f) {
        return f.source == delta::Manifest::Source::patch;
    })) << "the delta holds no patch: nothing here reads a base";
    // Between the check and the decoding: the base cut short on the disk, or its read refused.
    class Meddling : public FileSystemWrapper {
    public:
        explicit Meddling(bool truncate) : FileSystemWrapper(system_file_system()), truncate_(truncate) {}
        // Meddles with the old library only; other reads go straight through. The count is raised
        // before either fault, so a refused read counts too. When truncating, the file is really
        // cut from 100000 bytes to 1000 on the disk and then read as it stands.
        std::string read_file(const std::string& path, std::uint64_t limit) override {
            if (!path.ends_with("lib-1.2.dll")) return FileSystemWrapper::read_file(path, limit);
            ++reads;
            if (!truncate_) throw SystemFailure("Lesefehler (eingespielt)", 5, false);
            fs::resize_file(fs::u8path(path), 1000);
            return FileSystemWrapper::read_file(path, limit);
        }
        int reads = 0;

    private:
        // True cuts the base short, false refuses the read.
        bool truncate_;
    };
    for (const bool truncate : {true, false}) {
        test_support::TempDir dir;
        install_full(dir, one, "1");
        // Made after release 1 is installed and given only to the update, so the reads of the
        // first installation aren't counted.
        Meddling meddling(truncate);
        Installation installation(test_support::installation_directory(dir), meddling);
        installation.lock();
        try {
            installation.prepare(release_of(d));
            ADD_FAILURE() << truncate << ": prepared";
        } catch (const BaseChanged& changed) {
            EXPECT_EQ(changed.path(), "bin/lib-1.2.dll");
        }
        // Exactly one read: none would mean that the decoding never came to the base and the test
        // showed nothing, and a second would mean that the changed file was tried again.
        EXPECT_EQ(meddling.reads, 1) << truncate;
        EXPECT_FALSE(fs::exists(dir.path() / ".kolbrin-update" / "txn")) << truncate;
    }
}

// The checks of the installed files come before anything is decoded, with the progress reported
// (and so the window handled): a close then ends the preparation before anything is staged.
TEST(DeltaInstallation, TheChecksReportProgressAndEndOnAClose) {
    // A type of its own, related to no failure of the installer, so the test passes only if the
    // callback's exception comes out of the preparation unchanged.
    struct Closed {};
    const std::string bytes = make_delta(two, "2", one, "1");
    const delta::DeltaArchive d = read(bytes, "2", "1");
    test_support::TempDir dir;
    install_full(dir, one, "1");
    const FileTree before = test_support::read_tree(dir.path());
    // Handed only to the second installation, so the operations of install_full don't count, while
    // those of lock() do.
    test_support::FaultyFileSystem counting; // counts what the preparation changes
    Installation installation(test_support::installation_directory(dir), counting);
    installation.lock();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    EXPECT_THROW(installation.prepare(release_of(d),
                                      [&](std::uint64_t done, std::uint64_t total) {
                                          reports.emplace_back(done, total);
                                          throw Closed{};
                                      }),
                 Closed);
    // The callback throws at its first call, so a second report would mean that the preparation
    // went on after the close.
    ASSERT_EQ(reports.size(), 1u);
    // The total is already known at the first report.
    EXPECT_GT(reports[0].second, 0u);
    EXPECT_EQ(counting.operations(), 0) << "something was made before the checks ended";
    EXPECT_EQ(test_support::read_tree(dir.path()), before);
}

} // namespace
} // namespace kolbrin::install
