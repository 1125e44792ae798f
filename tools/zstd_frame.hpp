// The publisher's zstd frames (Linux, libzstd): a file compressed whole, or against a base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kolbrin::tools {

struct FrameOptions {
    int level = 19;
    // Frames made at once, on threads of their own; 0: in the calling thread. For one frame: the
    // workers it may use.
    int threads = 2;
};

// A whole frame (no base) of a large file is made by zstd's workers, jobs of 8 MiB each: at level
// 19 that halves the time on two cores for a few bytes in a million more. A patch is not: past
// its first job a worker would not see the base.
inline constexpr std::uint64_t whole_frame_job = 8 << 20;
inline constexpr std::uint64_t max_frame_workers = 4;
// The workers make_frame uses for a whole frame of `size` bytes (1: none of its own).
unsigned whole_frame_workers(std::uint64_t size, const FrameOptions& options);

// One zstd frame of `file` with its size, made with `base` as its prefix (none when empty):
// long-distance matching and a window covering both.
std::string make_frame(std::string_view base, std::string_view file, const FrameOptions& options);

} // namespace kolbrin::tools
