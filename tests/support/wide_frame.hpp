// A zstd frame no encoder makes and a hostile one can (libzstd, Linux only): one that declares
// its content size and yet asks for a window of 2^window_log bytes.
#pragma once

#include <stdexcept>
#include <string>
#include <zstd.h>

namespace kolbrin::test_support {

inline std::string wide_frame(const std::string& file, int window_log) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    // Without the content size, the frame keeps its window descriptor (a frame with both is
    // "single segment", its window its size).
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 10);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    std::string frame(ZSTD_compressBound(file.size()), '\0');
    const std::size_t size = ZSTD_compress2(c, frame.data(), frame.size(), file.data(), file.size());
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(size)) throw std::runtime_error("zstd");
    frame.resize(size);
    // Magic number (4 bytes), frame header descriptor, window descriptor: the descriptor's top two
    // bits ask for a 4-byte content size, which follows the window descriptor; the window
    // descriptor's exponent is the window's logarithm less 10 (the encoder fitted it to the file).
    frame[4] = static_cast<char>(static_cast<unsigned char>(frame[4]) | 0x80);
    frame[5] = static_cast<char>((window_log - 10) << 3);
    std::string length(4, '\0');
    for (int i = 0; i < 4; ++i)
        length[i] = static_cast<char>((file.size() >> (8 * i)) & 0xFF);
    return frame.insert(6, length);
}

} // namespace kolbrin::test_support
