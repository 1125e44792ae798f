// Portable code only: a file of a release made from an executable of the installed one by a frame
// that understands executables (pe/transform.hpp). The installed file is projected by the shift
// map into what the new release's transformed file is expected to hold; the frame, made with that
// projection as its prefix, decodes to the transformed new file; the sweep of it finds its fields
// (its `.pdata` untouched by the transform), and their restore gives the new file. Nothing is
// guessed here: the installed file, the map, the list of fields left and the frame decide it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "delta/frame.hpp"

namespace kolbrin::delta {

struct ExecutablePatch {
    std::string_view map;  // the shift map (pe/coding.hpp)
    std::string_view left; // the fields left as they were (pe/coding.hpp)
    std::uint64_t new_base = 0;
    std::span<const char> frame;
    std::uint64_t size = 0;                // of the file, and of the transformed file
    base::Sha256Digest transformed_hash{}; // what the frame decodes to
    base::Sha256Digest hash{};             // the file's
};

// The new file from `installed` (let go of once it is projected) and `patch`: at most two
// files' bytes in memory at a time, and the fields of one. Throws Failure (kind archive_damaged,
// naming `name`) where the installed file is no x86-64 image, the map or the list does not read,
// the frame does not decode to the transformed file, or the restore does not give the file.
std::string rebuild_executable(FrameDecoder& decoder, std::string installed, const ExecutablePatch& patch,
                               std::string_view name);

} // namespace kolbrin::delta
