// The publisher's half of deltas between releases (Linux, libzstd): which file of an earlier
// release serves as the base of a file, the zstd frames, and the delta archive. The updater's
// own model of a release to install is install::Release; this one holds what the publisher has:
// a release's files with their bytes, in memory or read when they are needed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "tools/zstd_frame.hpp"
#include "zip/archive_check.hpp"

namespace kolbrin::tools {

struct ReleaseFile {
    std::string path; // "/"-separated, as in the archive
    std::string data; // the bytes, where they are held; else `load` gives them
    bool executable = false;
    // Reads the bytes where they are not held (a file of the release folder, an entry of a
    // published archive), so that a release's files need not all be in memory at once.
    std::function<std::string()> load;
    std::optional<std::uint64_t> size;      // where known without the bytes
    std::optional<base::Sha256Digest> hash; // where known without the bytes

    std::string bytes() const { return load ? load() : data; }
    std::uint64_t size_of() const { return size.value_or(data.size()); }
    base::Sha256Digest hash_of() const { return hash ? *hash : base::sha256(bytes()); }
};

struct Release {
    std::vector<ReleaseFile> files;
    std::vector<std::string> folders; // the empty ones
};

// A release's files and empty folders as its full archive, examined as `layout`, makes them (the
// archive's names checked as the updater checks them; throws Failure otherwise). Each file is
// hashed once, as it is decoded, and its bytes are decoded again from `archive` when they are
// needed: the archive must outlive the release.
Release release_of_archive(std::span<const char> archive, const zip::ArchiveLayout& layout);

// The file of `earlier` a patch for `path` is made from: the one of the same path; else one in
// the same folder with the same extension and the same name once every digit is removed
// ("lib-8.17.2.dll" for "lib-8.17.3.dll"), the one whose name shares the longest beginning with
// `path`'s winning; nullptr when there is none.
const ReleaseFile* choose_base(std::string_view path, const Release& earlier);

// How much of `file` `base` holds, from 0 to 1: the share of the file's content-defined samples
// found among the base's. Cheap (one pass over each), so that a frame of the whole file is made
// beside a patch only where the patch might not be the smaller.
double shared_share(std::string_view base, std::string_view file);

// The delta archive (unsigned) from `earlier`, released as `from`, to `release`, released as
// `version`: an unchanged file costs nothing, a changed one the smaller of its patch against its
// base and its whole frame, the frames made on `options.threads` threads, each file's bytes (and
// its base's) read only while its frame is made.
std::string make_delta(const Release& release, std::string_view version, const Release& earlier,
                       std::string_view from, const FrameOptions& options);

// The delta twice: `patches` exactly as make_delta makes it, for every updater, and, where
// `executables` and at least one executable's frame that understands executables
// (tools/executable_delta.hpp) is smaller than its plain frame, `executables`: the same delta in
// format 2 with those frames in their place.
// What the frames of a delta being made hold at most at once (beyond one task that needs more
// alone), whatever the number of threads.
inline constexpr std::uint64_t frames_memory = std::uint64_t{640} << 20;

struct Deltas {
    std::string patches;
    std::optional<std::string> executables;
};
// How far the frames are: the changed files done of all, and their bytes.
struct DeltaProgress {
    std::size_t files_done = 0, files = 0;
    std::uint64_t bytes_done = 0, bytes = 0;
};
// `progress` (where given) hears of it about ten times a second, on the calling thread.
Deltas make_deltas(const Release& release, std::string_view version, const Release& earlier,
                   std::string_view from, const FrameOptions& options, bool executables,
                   const std::function<void(const DeltaProgress&)>& progress = {});

} // namespace kolbrin::tools
