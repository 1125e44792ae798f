// The preparation on several threads: the same files as on one, and, when entries are damaged or
// refused, the failure of the first of them in the archive, though the largest entries (here the
// later ones) are decoded first.
#include "install/installation.hpp"

#include <gtest/gtest.h>

#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::install {
namespace {

namespace fs = std::filesystem;
using test_support::FileTree;

// Text that compresses, `size` bytes of it, different for each seed.
std::string text(std::size_t size, char seed) {
    // Numbered lines are gathered until the piece has at least 60000 bytes, and the piece is then
    // repeated. The multiplication modulo a prime scatters the numbers: 0, 7919, 15838 and so on,
    // back to 6137 at the fifteenth line.
    std::string piece;
    for (int i = 0; piece.size() < 60000; ++i)
        piece += "line " + std::to_string(i * 7919 % 104729) + seed + "\n";
    std::string out;
    out.reserve(size + piece.size());
    // Whole pieces are added until the size is reached or passed, and the rest is cut off; the
    // reserve above allows for that excess. For 1000 bytes, one piece is added and cut.
    while (out.size() < size)
        out += piece;
    out.resize(size);
    return out;
}

// The platform's file system, but creating the files named in `refused` fails, on any thread.
class RefusingFiles : public FileSystemWrapper {
public:
    explicit RefusingFiles(std::vector<std::string> refused)
        : FileSystemWrapper(system_file_system()), refused_(std::move(refused)) {}
    // Compares the end of `destination`, not of `p`, so a name without its folder is enough:
    // "c.txt" refuses "sub/c.txt".
    std::unique_ptr<WritableFile> create_file(const std::string& p, bool executable,
                                              const std::string& destination) override {
        for (const auto& name : refused_)
            if (destination.size() >= name.size() && destination.ends_with(name))
                throw SystemFailure("refused: " + name, 5, false);
        return FileSystemWrapper::create_file(p, executable, destination);
    }

private:
    // Set once in the constructor and only read afterwards, so the preparing threads can share it
    // without a lock.
    std::vector<std::string> refused_;
};

const FileTree old_tree = {{"kolbrin.exe", "old program"}};

// An archive with small entries first and large ones last, some of them damaged.
std::string archive_with(bool damaged_small, bool damaged_large) {
    // The order matters: the tests expect the failure of the earliest entry in this list, while
    // the sizes rise towards its end, from 1000 bytes to 9 MiB.
    std::vector<test_support::ZipEntry> entries = {
        {.name = "a.txt", .data = text(1000, 'a')},
        {.name = "b.txt", .data = text(5000, 'b')},
        {.name = "sub/c.txt", .data = text(70000, 'c'), .method = 0},
        {.name = "big1.bin", .data = text(3 << 20, 'd')},
        {.name = "big2.bin", .data = text(9 << 20, 'e')}, // decoded in blocks, not whole
    };
    // Only the stated checksum is wrong, the data stays whole, so the damage shows when the
    // decoded content is checked. Index 1 is "b.txt" and index 4 is "big2.bin".
    if (damaged_small) entries[1].crc = 12345;
    if (damaged_large) entries[4].crc = 12345;
    return test_support::build_zip(entries);
}

// Gives the message of the failed preparation, or "(none)" if it went through, so a case that
// wrongly succeeds shows up as a differing text.
std::string prepare_failure(const std::string& archive, unsigned threads, FileSystem& files) {
    test_support::TempDir dir;
    test_support::write_tree(dir.path(), old_tree);
    std::string failure = "(none)";
    {
        // The installation lives in a block of its own, so that it is destroyed before the tree is
        // read.
        Installation installation(test_support::installation_directory(dir), files);
        installation.set_threads(threads);
        installation.lock();
        try {
            test_support::prepare_archive(installation, archive);
        } catch (const base::Failure& f) {
            failure = f.message();
        }
    }
    // Nothing of a failed preparation stays, not even a partly written file.
    EXPECT_EQ(test_support::installed_tree(dir.path()), old_tree) << failure;
    return failure;
}

TEST(ParallelPreparation, InstallsWhatOneThreadInstalls) {
    const std::string archive = archive_with(false, false);
    FileTree trees[2];
    for (const unsigned threads : {1u, 3u}) {
        test_support::TempDir dir;
        test_support::write_tree(dir.path(), old_tree);
        Installation installation(test_support::installation_directory(dir));
        installation.set_threads(threads);
        installation.lock();
        // The callback appends without a lock, so it relies on the reports coming one at a time,
        // even with three threads.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        test_support::prepare_archive(
            installation, archive, "1.5", nullptr,
            [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });
        installation.commit();
        installation.clean_up();
        trees[threads == 1 ? 0 : 1] = test_support::installed_tree(dir.path());
        ASSERT_FALSE(progress.empty());
        // The total is the sum of the unpacked sizes, 12658912 bytes, not the size of the archive.
        const std::uint64_t total = 1000 + 5000 + 70000 + (3 << 20) + (9 << 20);
        EXPECT_EQ(progress.front(), std::make_pair(std::uint64_t{0}, total)) << threads;
        EXPECT_EQ(progress.back(), std::make_pair(total, total)) << threads;
        // Equal neighbours are allowed, but the count may never go back, whichever thread finishes
        // first.
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_GE(progress[i].first, progress[i - 1].first) << threads;
    }
    EXPECT_EQ(trees[0], trees[1]);
    // Two equally wrong trees would pass the comparison above, so the entry decoded in blocks is
    // also checked against its source.
    EXPECT_EQ(trees[1].at("big2.bin"), text(9 << 20, 'e'));
}

TEST(ParallelPreparation, TheFirstFailingEntryOfTheArchiveIsReported) {
    struct Case {
        const char* name;
        bool damaged_small, damaged_large;
        // Ends of the destinations whose creation fails, in no particular order.
        std::vector<std::string> refused;
        std::string failure;
    };
    const std::string b_damaged = "Prüfsummenfehler im Eintrag \"b.txt\"";
    // The earliest entry in the archive decides, whatever the kind of fault or the order in
    // `refused`. In the last case "big2.bin" is named first, yet "c.txt" is expected, as it is the
    // third entry and the other the fifth.
    const Case cases[] = {
        {"a small and a large entry damaged", true, true, {}, b_damaged},
        {"only the large entry damaged", false, true, {}, "Prüfsummenfehler im Eintrag \"big2.bin\""},
        {"a file refused before a damaged entry", false, true, {"a.txt"}, "refused: a.txt"},
        {"a damaged entry before a refused file", true, false, {"big1.bin"}, b_damaged},
        {"two files refused", false, false, {"big2.bin", "c.txt"}, "refused: c.txt"},
    };
    for (const auto& c : cases) {
        const std::string archive = archive_with(c.damaged_small, c.damaged_large);
        for (const unsigned threads : {1u, 2u, 4u}) {
            RefusingFiles files(c.refused);
            EXPECT_EQ(prepare_failure(archive, threads, files), c.failure) << c.name << ", " << threads;
        }
    }
}

TEST(ParallelPreparation, AProgressThatThrowsStopsTheThreads) {
    const std::string archive = archive_with(false, false);
    struct Closed {};
    test_support::TempDir dir;
    test_support::write_tree(dir.path(), old_tree);
    Installation installation(test_support::installation_directory(dir));
    installation.set_threads(2);
    installation.lock();
    // The throw waits for the second report, because the first one stands for zero bytes done.
    int calls = 0;
    EXPECT_THROW(test_support::prepare_archive(installation, archive, "1.5", nullptr,
                                               [&](std::uint64_t, std::uint64_t) {
                                                   if (++calls == 2) throw Closed{};
                                               }),
                 Closed);
    // A third call would mean that reports went on after the exception.
    EXPECT_EQ(calls, 2);
    // Asked of the same installation, with no recovery in between: the preparation itself has to
    // clear away what it had staged.
    EXPECT_EQ(installation.leftover(), Installation::Leftover::none);
    EXPECT_EQ(test_support::installed_tree(dir.path()), old_tree);
}

} // namespace
} // namespace kolbrin::install
