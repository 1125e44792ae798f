// Portable code only: a growable block of bytes, the in-memory stream the archive is fetched into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kolbrin::base {

// Kept in one malloc'd block so that growing a large buffer can be a remap rather than a copy:
// a 200 MB download then never holds two copies of itself. Allocation failures leave as
// Failure(message_out_of_memory).
class ByteBuffer {
public:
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

    // Makes room for `total` bytes in all.
    void reserve(std::size_t total);
    // Free space of at least `at_least` bytes after the contents, growing geometrically.
    std::span<char> writable(std::size_t at_least);
    // Counts `n` bytes written into the space writable() gave as contents.
    void commit(std::size_t n) { size_ += n; }
    void append(const char* bytes, std::size_t n);
    void clear() { size_ = 0; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace kolbrin::base
