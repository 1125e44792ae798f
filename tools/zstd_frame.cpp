// Linux only (libzstd's compressor).
#include "tools/zstd_frame.hpp"

#include <algorithm>
#include <memory>
#include <zstd.h>

#include "base/failure.hpp"
#include "delta/frame.hpp"

namespace kolbrin::tools {
namespace {

// zstd returns errors inside the same size_t that carries results, so each return value passes
// through here before it is used.
void check(std::size_t code) {
    if (ZSTD_isError(code)) throw base::Failure(std::string("zstd: ") + ZSTD_getErrorName(code));
}

} // namespace

unsigned whole_frame_workers(std::uint64_t size, const FrameOptions& options) {
    // Being below 2 also catches zero and negative thread counts before the unsigned cast. With 8
    // threads, 15 MiB gives 1, 20 MiB gives 20 / 8 = 2, and 40 MiB gives min(8, 4, 5) = 4.
    if (options.threads < 2 || size < 2 * whole_frame_job) return 1;
    return static_cast<unsigned>(std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(options.threads), max_frame_workers, size / whole_frame_job}));
}

std::string make_frame(std::string_view base, std::string_view file, const FrameOptions& options) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) throw base::Failure(base::message_out_of_memory);
    ZSTD_CCtx* c = cctx.get();
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options.level));
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0)); // the manifest's SHA-256 checks the file
    if (!base.empty()) {
        // The window reaches back over the whole base: what the decoder allows, no more.
        check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                                     static_cast<int>(delta::window_log_bound(base.size(), file.size()))));
        check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1));
        // zstd keeps a reference to the prefix, not a copy, so `base` must stay alive until
        // ZSTD_compress2 returns; it serves that one frame only.
        check(ZSTD_CCtx_refPrefix(c, base.data(), base.size()));
    } else if (const unsigned workers = whole_frame_workers(file.size(), options); workers > 1) {
        check(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, static_cast<int>(workers)));
        check(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, static_cast<int>(whole_frame_job)));
    }
    check(ZSTD_CCtx_setPledgedSrcSize(c, file.size()));
    // Room for the worst case, since incompressible input grows slightly; the excess is cut off
    // below.
    std::string frame(ZSTD_compressBound(file.size()), '\0');
    const std::size_t size = ZSTD_compress2(c, frame.data(), frame.size(), file.data(), file.size());
    // Must precede the resize: an error code read as a length would be enormous.
    check(size);
    frame.resize(size);
    return frame;
}

} // namespace kolbrin::tools
