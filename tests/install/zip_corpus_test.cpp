// Third-party archives from other ZIP readers' test suites: whatever they hold, checking and
// unpacking them must not crash, must never write outside the target, must leave the target
// untouched when they are refused, and must unpack an accepted one to what its central
// directory describes. The bombs are only checked, never unpacked.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <zlib.h>

#include "base/failure.hpp"
#include "install/installation.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"
#include "zip/archive_check.hpp"
#include "zip/zip_reader.hpp"

namespace kolbrin::install {
namespace {

using zip::check_update_archive;
using zip::read_central_directory;
using zip::TZipHeader;

namespace fs = std::filesystem;

bool is_bomb(const std::string& relative) {
    return relative.rfind("zipbomb/", 0) == 0 || relative == "zipper-issues/zbsm.zip" ||
           relative == "zipper-issues/42.zip";
}

using test_support::read_file;

std::optional<std::string> failure_of(const std::function<void()>& f) {
    try {
        f();
        return std::nullopt;
    } catch (const base::Failure& failure) {
        return failure.message();
    }
}

struct Described {
    std::string path;
    std::uint64_t size;
    std::uint32_t crc;
};

// What the target must hold after an accepted archive: each file's path, size and CRC-32, in
// the order of the central directory (a later record of the same name wins).
std::vector<Described> described_files(std::span<const char> archive) {
    std::vector<Described> files;
    for (const TZipHeader& h : read_central_directory(archive)) {
        std::string name = h.decoded_name();
        if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
        std::vector<std::string> parts;
        std::size_t i = 0;
        while (i <= name.size()) {
            std::size_t next = name.find_first_of("/\\", i);
            if (next == std::string::npos) next = name.size();
            std::string part = name.substr(i, next - i);
            if (part == "..") {
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            i = next + 1;
        }
        std::string path;
        for (const auto& p : parts)
            path += (path.empty() ? "" : "/") + p;
        files.push_back({"target/" + path, h.UncompressedSize, h.CRC32});
    }
    return files;
}

TEST(ZipCorpus, CheckingAndUnpackingKeepTheirPromises) {
    const fs::path corpus = test_support::zip_corpus();
    if (!fs::is_directory(corpus))
        GTEST_SKIP() << "no ../shared/corpora/zip beside the project: corpus not run";
    const test_support::FileTree before = {{"target/", ""}, {"target/keep.txt", "old"}, {"outside/", ""}};
    int files = 0, accepted = 0;
    for (const auto& item : fs::recursive_directory_iterator(corpus)) {
        if (!item.is_regular_file()) continue;
        auto generic = fs::relative(item.path(), corpus).generic_u8string();
        const std::string name(reinterpret_cast<const char*>(generic.data()), generic.size());
        const std::string archive = read_file(item.path());
        const std::span<const char> bytes(archive.data(), archive.size());
        ++files;

        const auto checked = failure_of([&] { check_update_archive(bytes); });
        if (checked) {
            EXPECT_FALSE(checked->empty()) << name << ": a refusal without a message";
        }
        if (is_bomb(name)) {
            // The overlapping ones must be refused; the one without overlaps is an honest
            // archive of 3 MB and may pass.
            if (name.find("no-overlap") == std::string::npos) {
                EXPECT_TRUE(checked.has_value()) << name << ": a bomb was accepted";
            }
            continue;
        }

        test_support::TempDir dir;
        test_support::write_tree(dir.path(), before);
        const auto unpacked = failure_of([&] {
            test_support::unpack_update_archive(bytes, test_support::utf8(dir.path() / "target") +
                                                           static_cast<char>(fs::path::preferred_separator));
        });
        const test_support::FileTree after = test_support::installed_tree(dir.path());
        for (const auto& [path, content] : after)
            EXPECT_TRUE(path.rfind("target/", 0) == 0 || before.count(path) == 1)
                << name << " wrote " << path;
        if (checked || unpacked) {
            // Refused by its own faults (or by the file system): the target is as it was.
            EXPECT_TRUE(unpacked.has_value()) << name << ": checked as faulty, but unpacked";
            EXPECT_EQ(after, before) << name << ": " << unpacked.value_or("");
            continue;
        }
        ++accepted;
        // Latest first; a path the file system takes for one already seen (names differing only
        // in case on Windows) is that same file.
        auto described = described_files(bytes);
        std::vector<fs::path> seen;
        for (auto it = described.rbegin(); it != described.rend(); ++it) {
            const fs::path file = dir.path() / fs::u8path(it->path);
            ASSERT_TRUE(fs::is_regular_file(file)) << name << ": " << it->path << " missing";
            if (std::any_of(seen.begin(), seen.end(),
                            [&](const fs::path& p) { return fs::equivalent(p, file); }))
                continue;
            seen.push_back(file);
            const std::string content = read_file(file);
            EXPECT_EQ(content.size(), it->size) << name << ": " << it->path;
            EXPECT_EQ(
                crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())),
                it->crc)
                << name << ": " << it->path;
        }
    }
    EXPECT_GT(files, 300);
    EXPECT_GT(accepted, 20);
    std::printf("corpus: %d files, %d accepted\n", files, accepted);
}

} // namespace
} // namespace kolbrin::install
