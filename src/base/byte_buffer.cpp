// Portable code only.
#include "base/byte_buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/failure.hpp"
#include "base/memory.hpp"

namespace kolbrin::base {
namespace {

// From this size on the block is worth backing with large pages.
constexpr std::size_t large_block = std::size_t{4} << 20;

} // namespace

ByteBuffer::~ByteBuffer() {
    std::free(data_);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void ByteBuffer::reserve(std::size_t total) {
    if (total <= capacity_) return;
    void* grown = std::realloc(data_, total);
    if (grown == nullptr) throw Failure(message_out_of_memory);
    data_ = static_cast<char*>(grown);
    capacity_ = total;
    if (total >= large_block) advise_large_block(data_, capacity_);
}

std::span<char> ByteBuffer::writable(std::size_t at_least) {
    if (at_least > SIZE_MAX - size_) throw Failure(message_out_of_memory);
    if (capacity_ - size_ < at_least) {
        std::size_t wanted = size_ + at_least;
        std::size_t grown = capacity_ + capacity_ / 2;
        reserve(grown > wanted ? grown : wanted);
    }
    return {data_ + size_, capacity_ - size_};
}

void ByteBuffer::append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(writable(n).data(), bytes, n);
    commit(n);
}

} // namespace kolbrin::base
