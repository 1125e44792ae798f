// The byte buffer the archive is fetched into: it grows in place, never beyond its limit.
#include "base/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/failure.hpp"

namespace kolbrin::base {
namespace {

// Each limit is filled in pieces of at most one MiB, so 300000 takes a single piece while the
// larger limit takes several and puts growth to the test.
TEST(ByteBuffer, GrowsInPlaceUpToItsLimitAndNoFurther) {
    constexpr std::size_t piece = 1 << 20;
    for (const std::size_t limit : {ByteBuffer::large_block * 16 + 12345, std::size_t{300000}}) {
        ByteBuffer buffer;
        buffer.set_limit(limit);
        const char* first = nullptr;
        std::size_t written = 0;
        while (written < limit) {
            // The last piece is cut to what is left, so the total lands exactly on the limit; a
            // full piece there would ask for more than the buffer may hold.
            const std::size_t n = std::min(piece, limit - written);
            auto space = buffer.writable(n);
            ASSERT_GE(space.size(), n);
            // Every piece is filled with its own number, counted from 0, so the last byte must
            // later equal (limit - 1) / piece. For 300000 that is 0. The comparison works on one
            // byte and so needs fewer than 257 pieces.
            std::memset(space.data(), static_cast<int>(written / piece), n);
            buffer.commit(n);
            written += n;
            EXPECT_LE(buffer.capacity(), limit) << limit;
            if (limit >= ByteBuffer::large_block) {
                // A large buffer never moves: growing it copies nothing.
                if (first == nullptr) first = buffer.data();
                EXPECT_EQ(buffer.data(), first) << written;
            }
        }
        EXPECT_EQ(buffer.size(), limit);
        EXPECT_EQ(static_cast<unsigned char>(buffer.data()[limit - 1]), (limit - 1) / piece);
        // The buffer is exactly full here, so a single further byte already exceeds the limit.
        EXPECT_THROW(buffer.writable(1), Failure) << limit;
        // Moved, the contents go along.
        ByteBuffer moved = std::move(buffer);
        EXPECT_EQ(moved.size(), limit);
        EXPECT_EQ(moved.data()[0], 0);
    }
}

TEST(ByteBuffer, ContentsStayWhenALimitComesLater) {
    ByteBuffer buffer;
    buffer.append("head", 4);
    buffer.set_limit(ByteBuffer::large_block * 2);
    buffer.append("tail", 4);
    EXPECT_EQ(buffer.view(), "headtail");
    EXPECT_THROW(buffer.reserve(ByteBuffer::large_block * 2 + 1), Failure);
}

} // namespace
} // namespace kolbrin::base
