// The fast decoders (libdeflate whole, ISA-L in blocks) against zlib's block decoder, the
// reference: for any entry, damaged or not, both give the same bytes or the same failure.
#include "zip/entry_decoder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/failure.hpp"
#include "support/platform.hpp"
#include "support/zip_builder.hpp"

namespace kolbrin::zip {
namespace {

namespace fs = std::filesystem;

// The decoded bytes, or "failure: " and the message.
std::string reference_outcome(std::span<const char> archive, const ArchiveEntry& e) {
    std::string out;
    std::vector<char> buffer(64 * 1024);
    try {
        decode_entry_in_blocks(archive, e, buffer, [&](const char* d, std::size_t n) { out.append(d, n); });
    } catch (const base::Failure& f) {
        return "failure: " + f.message();
    }
    return out;
}

// The same through the fast decoders; `restarts` counts the entries they handed to the
// reference after giving part of them.
std::string fast_outcome(std::span<const char> archive, const ArchiveEntry& e, int& restarts) {
    std::string out;
    DecoderWorkspace space;
    try {
        decode_entry(
            archive, e, space, [&](const char* d, std::size_t n) { out.append(d, n); },
            [&] {
                out.clear();
                ++restarts;
            });
    } catch (const base::Failure& f) {
        return "failure: " + f.message();
    }
    return out;
}

// Compares the decoders on every entry of an archive the checks accept; the number compared.
// Intact entries (named "...-ok" or "...-block-copy") must never need the reference.
int compare_decoders(const std::string& archive, const std::string& name) {
    ArchiveLayout layout;
    try {
        layout = examine_archive({archive.data(), archive.size()});
    } catch (const base::Failure&) {
        return 0;
    }
    int compared = 0;
    for (const ArchiveEntry& e : layout.entries) {
        if (e.directory) continue;
        int restarts = 0;
        EXPECT_EQ(fast_outcome(archive, e, restarts), reference_outcome(archive, e))
            << name << ": " << e.name;
        if (e.name.ends_with("-ok") || e.name.ends_with("-block-copy")) {
            EXPECT_EQ(restarts, 0) << name << ": " << e.name;
        }
        ++compared;
    }
    return compared;
}

TEST(EntryDecoder, WholeAndBlockDecodersJudgeAlike) {
    std::mt19937 random(7);
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(random());
        return s;
    };
    auto text = [&](std::size_t n) {
        std::string s;
        while (s.size() < n)
            s += "Kolbrin " + std::to_string(random() % 1000) + " ";
        return s.substr(0, n);
    };
    std::vector<test_support::ZipEntry> entries;
    int k = 0;
    // Sizes on both sides of the whole decoder's limit; above it ISA-L decodes in blocks.
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{100'000},
          std::size_t{max_whole_entry}, std::size_t{max_whole_entry + 1}, std::size_t{5'000'000}}) {
        for (const std::string& data : {text(size), noise(size / 10)}) {
            const std::string n = std::to_string(k++);
            const std::string deflated = zip::deflate_raw(data, 6);
            entries.push_back(
                {.name = n + "-ok", .data = data, .level = 9}); // the best ratio, as releases are made
            entries.push_back({.name = n + "-block-copy", .data = data, .flag = 8});
            if (data.empty()) continue;
            entries.push_back({.name = n + "-size-over",
                               .data = data,
                               .uncompressed_size = static_cast<std::uint32_t>(data.size() + 1)});
            entries.push_back({.name = n + "-size-under",
                               .data = data,
                               .uncompressed_size = static_cast<std::uint32_t>(data.size() - 1)});
            entries.push_back({.name = n + "-crc", .data = data, .crc = 12345});
            entries.push_back(
                {.name = n + "-cut", .data = data, .raw_data = deflated.substr(0, deflated.size() / 2)});
            std::string flipped = deflated;
            flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
            entries.push_back({.name = n + "-flipped", .data = data, .raw_data = flipped});
            entries.push_back({.name = n + "-trailing", .data = data, .raw_data = deflated + "garbage"});
        }
    }
    EXPECT_EQ(compare_decoders(test_support::build_zip(entries), "generated"),
              static_cast<int>(entries.size()));
}

TEST(EntryDecoder, WholeAndBlockDecodersJudgeTheCorpusAlike) {
    const fs::path corpus = test_support::zip_corpus();
    if (!fs::is_directory(corpus))
        GTEST_SKIP() << "no ../shared/corpora/zip beside the project: corpus not run";
    int compared = 0;
    for (const auto& item : fs::recursive_directory_iterator(corpus)) {
        if (!item.is_regular_file() || item.path().string().find("bomb") != std::string::npos) continue;
        std::ifstream in(item.path(), std::ios::binary);
        const std::string archive{std::istreambuf_iterator<char>(in), {}};
        compared += compare_decoders(archive, item.path().string());
    }
    EXPECT_GT(compared, 50);
}

} // namespace
} // namespace kolbrin::zip
