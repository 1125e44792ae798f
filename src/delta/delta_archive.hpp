// Portable code only: a delta archive, as the updater reads it once its signature is verified.
// Its first entry is the manifest (`manifest_entry_name`, stored or deflated); then one stored
// entry per frame, in the order of the manifest's patch and whole lines, each named by its
// file's path; nothing else.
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
};

// The largest manifest read: beyond any release's list of files.
inline constexpr std::uint64_t max_manifest_size = 64 << 20;

// Throws Failure (kind archive_damaged) for anything but the layout above, with a manifest that
// parses (parse_manifest) for the pair `version_text` from `from_version_text`.
DeltaArchive read_delta_archive(std::span<const char> archive, const zip::ArchiveLayout& layout,
                                std::string_view version_text, std::string_view from_version_text);

} // namespace kolbrin::delta
