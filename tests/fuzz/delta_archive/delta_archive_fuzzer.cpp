// libFuzzer target: a delta archive, read and decoded as the updater does once the signature
// is verified (the fuzzer stands in for a publisher's key gone astray). Whatever it holds, each
// file it yields has exactly its manifest's size and SHA-256; anything else is refused with a
// Failure, never a crash, a hang or memory beyond the frames' bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/failure.hpp"
#include "delta/delta_archive.hpp"
#include "delta/frame.hpp"
#include "zip/archive_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin;
    const std::span<const char> archive(reinterpret_cast<const char*>(data), size);
    // Every patch is decoded against the same base, the seeds': 4 KiB of a simple generator's bytes.
    static const std::string base = [] {
        std::string b(4096, '\0');
        std::uint32_t x = 1;
        for (char& c : b)
            c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        return b;
    }();
    try {
        const delta::DeltaArchive d =
            delta::read_delta_archive(archive, zip::examine_archive(archive), "2", "1");
        if (d.frames.size() != d.manifest.files.size()) std::abort();
        delta::FrameDecoder decoder;
        for (std::size_t k = 0; k < d.frames.size(); ++k) {
            const auto& f = d.manifest.files[k];
            if (f.source == delta::Manifest::Source::same || f.size > (16u << 20)) continue;
            std::uint64_t total = 0;
            try {
                decoder.decode(d.frames[k],
                               f.source == delta::Manifest::Source::patch ? std::span<const char>(base)
                                                                          : std::span<const char>(),
                               f.size, f.hash, f.path, [&](const char*, std::size_t n) { total += n; });
                if (total != f.size) std::abort();
            } catch (const base::Failure&) {
            }
        }
    } catch (const base::Failure&) {
    }
    return 0;
}
