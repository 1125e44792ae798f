// libFuzzer target: a response read from arbitrary bytes, arriving in pieces of arbitrary sizes,
// must end in a head and body within the reader's bounds or in a Failure, never in a crash, a
// sanitizer report or a hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/failure.hpp"
#include "net/http_response.hpp"

namespace {

using namespace kolbrin;

// Hands out the bytes in pieces whose sizes follow from the input's first byte.
class PiecewiseSource : public net::ByteSource {
public:
    PiecewiseSource(const std::uint8_t* data, std::size_t size, std::uint8_t seed)
        : data_(data), size_(size), state_(seed | 1u) {}
    std::size_t receive(char* out, std::size_t room) override {
        state_ = state_ * 1103515245u + 12345u;
        const std::size_t piece = 1 + (state_ >> 16) % 300;
        const std::size_t n = std::min({room, piece, size_ - at_});
        std::copy(data_ + at_, data_ + at_ + n, out);
        at_ += n;
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::uint32_t state_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Small bounds, so that short inputs reach them.
    net::ResponseLimits limits;
    limits.max_head_size = 2048;
    limits.max_head_lines = 16;
    limits.max_interim_responses = 3;
    constexpr std::uint64_t max_body = 4096;

    PiecewiseSource source(data + 1, size - 1, data[0]);
    std::vector<char> buffer;
    net::ResponseReader reader(source, limits, buffer);
    base::ByteBuffer body;
    try {
        net::ResponseHead head = reader.read_head();
        // Continuation lines merge into one header: never more headers than lines.
        if (head.headers.size() > limits.max_head_lines) std::abort();
        if (head.code < -1) std::abort();
        reader.read_body(head, body, max_body);
        (void)head.allows_reuse();
        if (head.headers.size() > 2 * limits.max_head_lines) std::abort(); // trailers joined
    } catch (const base::Failure&) {
    }
    if (body.size() > max_body) std::abort();
    if (reader.received() > size - 1) std::abort();
    return 0;
}
