// Portable code only.
#include "base/byte_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/failure.hpp"
#include "base/memory.hpp"

namespace kolbrin::base {
namespace {

// A reservation is committed in steps of at least this much: few system calls, and nothing is
// touched (so nothing is resident) before it is written.
constexpr std::size_t commit_step = std::size_t{2} << 20;

} // namespace

ByteBuffer::~ByteBuffer() {
    release();
}

void ByteBuffer::release() noexcept {
    // reserved_ decides which allocator gets the block back. The fields keep their old values, so
    // a caller must overwrite them at once or be ending the object's life.
    if (reserved_ != 0)
        release_memory(data_, reserved_);
    else
        std::free(data_);
}

// The source is left like a default-constructed buffer, without block or limit, so its destructor
// frees nothing and it can be filled again.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), limit_(std::exchange(other.limit_, SIZE_MAX)),
      reserved_(std::exchange(other.reserved_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    // Without this test a self-assignment would free the block and then go on using it.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        limit_ = std::exchange(other.limit_, SIZE_MAX);
        reserved_ = std::exchange(other.reserved_, 0);
    }
    return *this;
}

void ByteBuffer::set_limit(std::size_t most) {
    // The limit cannot fall below what the buffer already holds.
    if (most < size_) most = size_;
    limit_ = most;
    if (most < large_block || (reserved_ != 0 && most <= reserved_)) return;
    // A reservation of the limit's size; what the buffer holds moves in once.
    void* reservation = reserve_memory(most);
    if (reservation == nullptr) throw Failure(message_out_of_memory);
    // The new block starts with the capacity the old one had, cut to the limit: 1 MiB of contents
    // in a capacity of 6 MiB with a limit of 4 MiB commits 4 MiB.
    const std::size_t keep = std::max(size_, std::min(capacity_, most));
    // The old block is released only after this has succeeded, so the contents survive a failure
    // here.
    if (keep > 0 && !commit_memory(reservation, keep, most)) {
        release_memory(reservation, most);
        throw Failure(message_out_of_memory);
    }
    if (size_ > 0) std::memcpy(reservation, data_, size_);
    release();
    data_ = static_cast<char*>(reservation);
    capacity_ = keep;
    reserved_ = most;
}

void ByteBuffer::reserve(std::size_t total) {
    if (total <= capacity_) return;
    if (total > limit_) throw Failure(message_out_of_memory);
    if (reserved_ != 0) {
        // Grows by at least one step: from 4 MiB, one byte more commits 6 MiB. The cut to the
        // reservation cannot go below total, because limit_ never exceeds reserved_ while there is
        // a reservation.
        const std::size_t grown = std::min(std::max(total, capacity_ + commit_step), reserved_);
        if (!commit_memory(data_, grown, reserved_)) throw Failure(message_out_of_memory);
        capacity_ = grown;
        return;
    }
    // With a null data_ this is a plain malloc. On failure the old block stays valid and owned; on
    // success it may have moved, so earlier pointers from data() or writable() no longer hold.
    void* grown = std::realloc(data_, total);
    if (grown == nullptr) throw Failure(message_out_of_memory);
    data_ = static_cast<char*>(grown);
    capacity_ = total;
}

std::span<char> ByteBuffer::writable(std::size_t at_least) {
    // Keeps size_ + at_least below from wrapping around to a small number.
    if (at_least > SIZE_MAX - size_) throw Failure(message_out_of_memory);
    if (capacity_ - size_ < at_least) {
        const std::size_t wanted = size_ + at_least;
        // Grows by half, cut to the limit but never below what is wanted, so that reserve() does
        // the refusing. With capacity 100 and 110 wanted: no limit gives 150, a limit of 120 gives
        // 120, a limit of 105 gives 110, and reserve() throws.
        const std::size_t grown =
            std::min(std::max(wanted, capacity_ + capacity_ / 2), std::max(wanted, limit_));
        reserve(grown);
    }
    return {data_ + size_, capacity_ - size_};
}

void ByteBuffer::append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    // The bytes must not lie in this buffer, since writable() may move the block before they are
    // copied.
    std::memcpy(writable(n).data(), bytes, n);
    commit(n);
}

} // namespace kolbrin::base
