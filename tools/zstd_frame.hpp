// The publisher's zstd frames (Linux, libzstd): a file compressed whole, or against a base.
#pragma once

#include <string>
#include <string_view>

namespace kolbrin::tools {

struct FrameOptions {
    int level = 19;
    int threads = 2; // frames made at once, on threads of their own; 0: in the calling thread
};

// One zstd frame of `file` with its size, made with `base` as its prefix (none when empty):
// long-distance matching and a window covering both.
std::string make_frame(std::string_view base, std::string_view file, const FrameOptions& options);

} // namespace kolbrin::tools
