// Portable code only: a delta archive, as the updater reads it once its signature is verified.
// Its first entry is the manifest (`manifest_entry_name`, stored or deflated); then one stored
// entry per frame, in the order of the manifest's patch, whole and exe lines, each named by its
// file's path (an exe line's entry: its map, its list of fields, then its frame); nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "delta/manifest.hpp"
#include "zip/archive_check.hpp"

namespace kolbrin::delta {

struct DeltaArchive {
    Manifest manifest;
    // For each file of the manifest, its frame's bytes in the archive (empty for a same file).
    std::vector<std::span<const char>> frames;
    // For each file of the manifest, an executable's map and list of fields (empty for others).
    struct Executable {
        std::string_view map, left;
    };
    std::vector<Executable> executables;
};

// The largest manifest read: beyond any release's list of files.
inline constexpr std::uint64_t max_manifest_size = 64 << 20;

// Throws Failure (kind archive_damaged) for anything but the layout above, with a manifest that
// parses (parse_manifest) for the pair `version_text` from `from_version_text`, in `format` (the
// one the archive was asked for and signed as).
DeltaArchive read_delta_archive(std::span<const char> archive, const zip::ArchiveLayout& layout,
                                std::string_view version_text, std::string_view from_version_text,
                                unsigned format = 1);

} // namespace kolbrin::delta
