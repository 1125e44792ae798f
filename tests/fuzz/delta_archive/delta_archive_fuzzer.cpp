// libFuzzer target: a delta archive of either format, read and decoded as the updater does once
// the signature is verified (the fuzzer stands in for a publisher's key gone astray). Whatever it
// holds, each file it yields has exactly its manifest's size and SHA-256; anything else is refused
// with a Failure, never a crash, a hang or memory beyond the frames' bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/failure.hpp"
#include "base/sha256.hpp"
#include "delta/delta_archive.hpp"
#include "delta/executable.hpp"
#include "delta/frame.hpp"
#include "support/pe_builder.hpp"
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
    // An executable's base, the seeds' too: a small program.
    static const std::string program = test_support::program_image(1, 40);
    for (const unsigned format : {1u, 2u})
        try {
            const delta::DeltaArchive d =
                delta::read_delta_archive(archive, zip::examine_archive(archive), "2", "1", format);
            if (d.frames.size() != d.manifest.files.size() || d.executables.size() != d.frames.size())
                std::abort();
            delta::FrameDecoder decoder;
            for (std::size_t k = 0; k < d.frames.size(); ++k) {
                const auto& f = d.manifest.files[k];
                if (f.source == delta::Manifest::Source::same || f.size > (16u << 20)) continue;
                std::uint64_t total = 0;
                try {
                    if (f.source == delta::Manifest::Source::executable) {
                        const delta::ExecutablePatch patch{d.executables[k].map,
                                                           d.executables[k].left,
                                                           f.image_base,
                                                           d.frames[k],
                                                           f.size,
                                                           f.transformed_hash,
                                                           f.hash};
                        const std::string file =
                            delta::rebuild_executable(decoder, std::string(program), patch, f.path);
                        if (file.size() != f.size || base::sha256(file) != f.hash) std::abort();
                        continue;
                    }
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
