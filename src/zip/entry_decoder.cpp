// Portable code only.
#include "zip/entry_decoder.hpp"

#include <algorithm>
#include <libdeflate.h>
#include <memory>
#include <zlib.h>

#include "base/failure.hpp"

namespace kolbrin::zip {
namespace {

constexpr std::uint16_t method_deflated = 8;
// Deflated entries up to this size are decoded whole by libdeflate, into a buffer reused
// between entries; larger ones through zlib in blocks, so that memory stays bounded.
constexpr std::uint64_t max_whole_entry = 8 << 20;

std::uint32_t crc32_of(std::uint32_t crc, const char* data, std::size_t size) {
    return libdeflate_crc32(crc, data, size);
}

// One decompressor per thread, made on first use.
libdeflate_decompressor* decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!d) throw base::Failure(base::message_out_of_memory);
    return d.get();
}

// The whole entry through libdeflate: true when the deflate stream decoded to exactly the
// recorded size. Anything else (damaged data, more or fewer bytes, input cut off) is left to
// the block decoder, whose verdicts are the reference, so both decoders judge alike.
bool decode_whole(std::span<const char> input, std::size_t size, std::vector<char>& buffer) {
    if (buffer.size() < size) buffer.resize(size);
    std::size_t produced = 0;
    const auto rc = libdeflate_deflate_decompress_ex(decompressor(), input.data(), input.size(), buffer.data(),
                                                     size, nullptr, &produced);
    return rc == LIBDEFLATE_SUCCESS && produced == size;
}

[[noreturn]] void fail(std::string message) {
    throw base::Failure(std::move(message), base::FailureKind::archive_damaged);
}

// Decodes one entry in blocks: stored bytes as they are, deflated ones through zlib's raw
// inflate. The input is the entry's own data only.
class Decoder {
public:
    Decoder(std::span<const char> archive, const ArchiveEntry& e)
        : deflated_(e.header.CompressionMethod == method_deflated),
          input_(archive.data() + e.data_start, e.data_end - e.data_start) {
        if (deflated_) {
            int rc = inflateInit2(&stream_, -15);
            if (rc != Z_OK) fail(zError(rc));
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data()));
            stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(input_.size(), UINT32_MAX));
        }
    }
    ~Decoder() {
        if (deflated_) inflateEnd(&stream_);
    }

    bool stored() const { return !deflated_; }

    // For stored data: the next at most `size` bytes in place, without copying them.
    std::span<const char> take_stored(std::size_t size) {
        std::size_t n = std::min(size, input_.size() - position_);
        std::span<const char> next = input_.subspan(position_, n);
        position_ += n;
        return next;
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // For deflated data: fills `out` unless the data ends first; returns how much it filled.
    std::size_t inflate_into(char* out, std::size_t size) {
        if (ended_) return 0;
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        stream_.avail_out = static_cast<uInt>(size);
        while (stream_.avail_out > 0) {
            int rc = inflate(&stream_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // No progress possible: the data ended before the deflate stream did. What was
            // decoded is returned; the size and CRC checks judge it.
            if (rc == Z_BUF_ERROR) {
                ended_ = true;
                break;
            }
            if (rc < 0) fail(zError(rc));
        }
        return size - stream_.avail_out;
    }

private:
    bool deflated_;
    std::span<const char> input_;
    std::size_t position_ = 0;
    z_stream stream_{};
    bool ended_ = false;
};

} // namespace

void decode_entry(std::span<const char> archive, const ArchiveEntry& e, std::vector<char>& buffer,
                  const EntrySink& sink) {
    const std::uint64_t expected = e.header.UncompressedSize;
    if (e.header.CompressionMethod == method_deflated && expected > 0 && expected <= max_whole_entry &&
        decode_whole({archive.data() + e.data_start, e.data_end - e.data_start}, static_cast<std::size_t>(expected),
                     buffer)) {
        if (crc32_of(0, buffer.data(), static_cast<std::size_t>(expected)) != e.header.CRC32)
            fail(damaged_entry_message(e));
        sink(buffer.data(), static_cast<std::size_t>(expected));
        return;
    }
    decode_entry_in_blocks(archive, e, buffer, sink);
}

void decode_entry_in_blocks(std::span<const char> archive, const ArchiveEntry& e, std::vector<char>& buffer,
                            const EntrySink& sink) {
    const std::uint64_t expected = e.header.UncompressedSize;
    Decoder decoder(archive, e);
    std::uint64_t total = 0;
    std::uint32_t crc = 0;
    for (;;) {
        std::size_t want = buffer.size();
        if (!e.block_copy) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, expected - total));
        if (want == 0) break;
        const char* data = buffer.data();
        std::size_t got;
        if (decoder.stored()) { // stored bytes go straight from the archive
            auto next = decoder.take_stored(want);
            data = next.data();
            got = next.size();
        } else {
            got = decoder.inflate_into(buffer.data(), want);
        }
        if (got > 0) {
            total += got;
            if (total > expected) fail(damaged_entry_message(e)); // more than the record says: stop early
            crc = crc32_of(crc, data, got);
            sink(data, got);
        }
        if (got < want) {
            if (!e.block_copy) fail("Stream-Lesefehler");
            break;
        }
    }
    if (total != expected || crc != e.header.CRC32) fail(damaged_entry_message(e));
}

} // namespace kolbrin::zip
