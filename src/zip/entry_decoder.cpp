// Portable code only.
#include "zip/entry_decoder.hpp"

#include <algorithm>
#include <zlib.h>

#include "base/failure.hpp"

namespace kolbrin::zip {
namespace {

constexpr std::uint16_t method_deflated = 8;

[[noreturn]] void fail(std::string message) {
    throw base::Failure(std::move(message), base::FailureKind::archive_damaged);
}

// Decodes one entry: stored bytes as they are, deflated ones through zlib's raw inflate. The
// input is the entry's own data only.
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
    Decoder decoder(archive, e);
    const std::uint64_t expected = e.header.UncompressedSize;
    std::uint64_t total = 0;
    uLong crc = crc32(0, nullptr, 0);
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
            crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(got));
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
