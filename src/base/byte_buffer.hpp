// Portable code only: a growable block of bytes, the in-memory stream the archive is fetched into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kolbrin::base {

// A buffer given a limit of large_block or more takes one reservation of address space of that
// size at once and commits it as it fills: it grows in place, never copied, and never reserves
// beyond its limit, so a 1 GiB download never holds two copies of itself. Smaller buffers are
// one malloc'd block. Allocation failures, and growth beyond the limit, leave as
// Failure(message_out_of_memory).
class ByteBuffer {
public:
    // From this limit on, the buffer lives in a reservation of its own.
    static constexpr std::size_t large_block = std::size_t{4} << 20;

    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }

    // The most the buffer will ever hold, its contents included (no limit at first).
    void set_limit(std::size_t most);
    // Makes room for `total` bytes in all.
    void reserve(std::size_t total);
    // Free space of at least `at_least` bytes after the contents, growing geometrically.
    std::span<char> writable(std::size_t at_least);
    // Counts `n` bytes written into the space writable() gave as contents.
    void commit(std::size_t n) { size_ += n; }
    void append(const char* bytes, std::size_t n);
    void clear() { size_ = 0; }
    // Drops the contents beyond the first `size` bytes.
    void truncate(std::size_t size) {
        if (size < size_) size_ = size;
    }

private:
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t limit_ = SIZE_MAX;
    std::size_t reserved_ = 0; // the reservation's size; 0 when the block is malloc'd
};

} // namespace kolbrin::base
