// The publisher's half of deltas between releases (Linux, libzstd): which file of an earlier
// release serves as the base of a file, the zstd frames, and the delta archive.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::tools {

struct ReleaseFile {
    std::string path; // "/"-separated, as in the archive
    std::string data;
    bool executable = false;
};

struct Release {
    std::vector<ReleaseFile> files;
    std::vector<std::string> folders; // the empty ones
};

// A release's files and empty folders as its full archive makes them (the archive's names
// checked as the updater checks them; throws Failure otherwise).
Release release_of_archive(std::span<const char> archive);

// The file of `earlier` a patch for `path` is made from: the one of the same path; else one in
// the same folder with the same extension and the same name once every digit is removed
// ("lib-8.17.2.dll" for "lib-8.17.3.dll"), the one whose name shares the longest beginning with
// `path`'s winning; nullptr when there is none.
const ReleaseFile* choose_base(std::string_view path, const Release& earlier);

struct FrameOptions {
    int level = 19;
    int threads = 2; // zstd's workers; 0: in the calling thread
};

// One zstd frame of `file` with its size, made with `base` as its prefix (none when empty):
// long-distance matching and a window covering both.
std::string make_frame(std::string_view base, std::string_view file, const FrameOptions& options);

// The delta archive (unsigned) from `earlier`, released as `from`, to `release`, released as
// `version`.
std::string make_delta(const Release& release, std::string_view version, const Release& earlier,
                       std::string_view from, const FrameOptions& options);

} // namespace kolbrin::tools
