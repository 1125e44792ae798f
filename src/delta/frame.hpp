// Portable code only: one zstd frame of a delta, decoded against its base.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/sha256.hpp"

namespace kolbrin::delta {

// The largest window a frame may ask for: its base and its file together, rounded up to a power
// of two (at least zstd's smallest window, 1 KiB), at most zstd's largest (2 GiB).
unsigned window_log_bound(std::uint64_t base_size, std::uint64_t size);

// A decoder's context, reused from frame to frame (one per thread).
class FrameDecoder {
public:
    FrameDecoder();
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // Decodes `frame`, exactly one zstd frame made with `base` as its prefix (empty for a file
    // made whole), into exactly `size` bytes whose SHA-256 is `hash`, handed to `sink` a piece at
    // a time. Throws Failure (kind archive_damaged, naming `name`) for a frame that asks for a
    // larger window than window_log_bound allows, declares another size or none, does not
    // decode, decodes to more or fewer bytes, or to another SHA-256; the sink may have had
    // part of the file by then.
    void decode(std::span<const char> frame, std::span<const char> base, std::uint64_t size,
                const base::Sha256Digest& hash, std::string_view name,
                const std::function<void(const char*, std::size_t)>& sink);

    // The same, decoded at once into one buffer of exactly `size` bytes, returned: no window of
    // the decoder's own beside it.
    std::string decode_whole(std::span<const char> frame, std::span<const char> base, std::uint64_t size,
                             const base::Sha256Digest& hash, std::string_view name);

private:
    // Checks the frame's header as decode describes it and readies the context for it.
    void start(std::span<const char> frame, std::span<const char> base, std::uint64_t size,
               std::string_view name);
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kolbrin::delta
