// Portable code only.
#include "delta/frame.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>
// The frame header's fields (ZSTD_getFrameHeader) are in zstd's stable-ABI-but-experimental part.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "base/failure.hpp"

namespace kolbrin::delta {
namespace {

// Pieces handed to the sink: within a core's own cache.
constexpr std::size_t piece = 256 << 10;
// zstd's smallest and largest windows (64-bit), as logarithms.
constexpr unsigned smallest_window_log = 10;
constexpr unsigned largest_window_log = 31;

[[noreturn]] void damaged(std::string_view name) {
    throw base::Failure("Beschädigter Datenblock im Delta: " + std::string(name),
                        base::FailureKind::archive_damaged);
}

} // namespace

unsigned window_log_bound(std::uint64_t base_size, std::uint64_t size) {
    const std::uint64_t total = base_size + size;
    unsigned log = total <= 1 ? 0 : static_cast<unsigned>(std::bit_width(total - 1));
    return std::clamp(log, smallest_window_log, largest_window_log);
}

struct FrameDecoder::State {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::vector<char> out = std::vector<char>(piece);
    ~State() { ZSTD_freeDCtx(context); }
};

FrameDecoder::FrameDecoder() : state_(std::make_unique<State>()) {
    if (state_->context == nullptr) throw base::Failure(base::message_out_of_memory);
}

FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::start(std::span<const char> frame, std::span<const char> base, std::uint64_t size,
                         std::string_view name) {
    // Exactly one frame, which says its size, the manifest's, and asks for no larger window than
    // its base and file need. (zstd checks the window only where it decodes through its own
    // buffer, not where the output has room for the whole file: the bound is kept here.)
    ZSTD_frameHeader header{};
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size() ||
        ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 || header.frameType != ZSTD_frame ||
        header.frameContentSize != size ||
        header.windowSize > (std::uint64_t{1} << window_log_bound(base.size(), size)))
        damaged(name);
    ZSTD_DCtx* dctx = state_->context;
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax,
                                            static_cast<int>(window_log_bound(base.size(), size)))) ||
        (!base.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, base.data(), base.size()))))
        throw base::Failure(base::message_out_of_memory);
}

std::string FrameDecoder::decode_whole(std::span<const char> frame, std::span<const char> base,
                                       std::uint64_t size, const base::Sha256Digest& hash,
                                       std::string_view name) {
    start(frame, base, size, name);
    std::string out(size, '\0');
    const std::size_t decoded =
        ZSTD_decompressDCtx(state_->context, out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(decoded) || decoded != size || base::sha256(out) != hash) damaged(name);
    return out;
}

void FrameDecoder::decode(std::span<const char> frame, std::span<const char> base, std::uint64_t size,
                          const base::Sha256Digest& hash, std::string_view name,
                          const std::function<void(const char*, std::size_t)>& sink) {
    start(frame, base, size, name);
    ZSTD_DCtx* dctx = state_->context;
    base::Sha256 sha;
    std::uint64_t total = 0;
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    std::size_t left = 1; // what the frame still holds, as zstd counts it
    while (left != 0) {
        ZSTD_outBuffer out{state_->out.data(), state_->out.size(), 0};
        left = ZSTD_decompressStream(dctx, &out, &in);
        if (ZSTD_isError(left)) damaged(name);
        total += out.pos;
        if (total > size) damaged(name);
        if (out.pos > 0) {
            sha.update(state_->out.data(), out.pos);
            sink(state_->out.data(), out.pos);
        } else if (in.pos == in.size && left != 0) {
            damaged(name); // cut off
        }
    }
    if (total != size || sha.finish() != hash) damaged(name);
}

} // namespace kolbrin::delta
