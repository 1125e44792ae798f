// Portable code only.
#include "zip/entry_decoder.hpp"

#include <algorithm>
#include <igzip_lib.h>
#include <libdeflate.h>
#include <memory>
#include <zlib.h>

#include "base/failure.hpp"

namespace kolbrin::zip {
namespace {

constexpr std::uint16_t method_deflated = 8;

std::uint32_t crc32_of(std::uint32_t crc, const char* data, std::size_t size) {
    return libdeflate_crc32(crc, data, size);
}

[[noreturn]] void fail(std::string message) {
    throw base::Failure(std::move(message), base::FailureKind::archive_damaged);
}

// What the block loops share: how much the next block may take (a sized copy never more than
// the record says) and the running size and CRC-32 of what went to the sink.
class Tally {
public:
    Tally(const ArchiveEntry& e, std::size_t block) : e_(e), block_(block) {}
    // 0 once a sized copy is complete.
    std::size_t next_block() const {
        if (e_.block_copy) return block_;
        return static_cast<std::size_t>(std::min<std::uint64_t>(block_, e_.header.UncompressedSize - total_));
    }
    // Counts `size` decoded bytes and passes them on; false, before passing them, when they go
    // beyond the recorded size.
    bool pass(const char* data, std::size_t size, const EntrySink& sink) {
        if (size == 0) return true;
        total_ += size;
        if (total_ > e_.header.UncompressedSize) return false;
        crc_ = crc32_of(crc_, data, size);
        sink(data, size);
        return true;
    }
    bool matches() const { return total_ == e_.header.UncompressedSize && crc_ == e_.header.CRC32; }

private:
    const ArchiveEntry& e_;
    std::size_t block_;
    std::uint64_t total_ = 0;
    std::uint32_t crc_ = 0;
};

// The whole entry through libdeflate: true when the deflate stream decoded to exactly the
// recorded size. Anything else (damaged data, more or fewer bytes, input cut off) is left to
// the block decoder, whose verdicts are the reference, so both decoders judge alike.
bool decode_whole(std::span<const char> input, std::size_t size, libdeflate_decompressor* decompressor,
                  std::vector<char>& buffer) {
    if (buffer.size() < size) buffer.resize(size);
    std::size_t produced = 0;
    const auto rc = libdeflate_deflate_decompress_ex(decompressor, input.data(), input.size(), buffer.data(),
                                                     size, nullptr, &produced);
    return rc == LIBDEFLATE_SUCCESS && produced == size;
}

// The entry's deflate stream through ISA-L in blocks of `buffer`'s size, into `sink` as it
// comes: true when it gave exactly the recorded size (for a block copy, up to the end of the
// stream) with the recorded CRC-32. Anything else (damaged data, too many or too few bytes) is
// false after part of the entry may have gone to the sink; the caller then decodes the entry
// again with the reference decoder, whose verdict stands.
bool decode_streamed(std::span<const char> input, const ArchiveEntry& e, inflate_state& state,
                     std::vector<char>& buffer, const EntrySink& sink) {
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t left_in = input.size();
    Tally tally(e, buffer.size());
    for (std::size_t want; (want = tally.next_block()) > 0;) {
        if (state.avail_in == 0 && left_in > 0) { // fed in pieces: avail_in has 32 bits
            const std::size_t piece = std::min<std::size_t>(left_in, 1u << 30);
            state.next_in = const_cast<std::uint8_t*>(next_in);
            state.avail_in = static_cast<std::uint32_t>(piece);
            next_in += piece;
            left_in -= piece;
        }
        const std::uint32_t avail_in_before = state.avail_in;
        state.next_out = reinterpret_cast<std::uint8_t*>(buffer.data());
        state.avail_out = static_cast<std::uint32_t>(want);
        if (isal_inflate(&state) < 0) return false;
        const std::size_t got = want - state.avail_out;
        if (!tally.pass(buffer.data(), got, sink)) return false;
        if (state.block_state == ISAL_BLOCK_FINISH) break;
        if (got == 0 && state.avail_in == avail_in_before && left_in == 0)
            return false; // the data ended first
    }
    return tally.matches();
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

void DecoderWorkspace::FreeDecompressor::operator()(libdeflate_decompressor* d) const {
    libdeflate_free_decompressor(d);
}

DecoderWorkspace::DecoderWorkspace(std::size_t block) : buffer(block) {}
DecoderWorkspace::~DecoderWorkspace() = default;

void decode_entry(std::span<const char> archive, const ArchiveEntry& e, DecoderWorkspace& space,
                  const EntrySink& sink, const EntryRestart& restart) {
    const std::uint64_t expected = e.header.UncompressedSize;
    const std::span<const char> data(archive.data() + e.data_start, e.data_end - e.data_start);
    if (e.header.CompressionMethod == method_deflated && expected > 0 && expected <= max_whole_entry) {
        if (!space.decompressor_) {
            space.decompressor_.reset(libdeflate_alloc_decompressor());
            if (!space.decompressor_) throw base::Failure(base::message_out_of_memory);
        }
        if (decode_whole(data, static_cast<std::size_t>(expected), space.decompressor_.get(), space.buffer)) {
            if (crc32_of(0, space.buffer.data(), static_cast<std::size_t>(expected)) != e.header.CRC32)
                fail(damaged_entry_message(e));
            sink(space.buffer.data(), static_cast<std::size_t>(expected));
            return;
        }
    } else if (e.header.CompressionMethod == method_deflated && expected > max_whole_entry) {
        if (!space.inflate_state_) space.inflate_state_ = std::make_unique<inflate_state>();
        if (decode_streamed(data, e, *space.inflate_state_, space.buffer, sink)) return;
        restart();
    }
    decode_entry_in_blocks(archive, e, space.buffer, sink);
}

void decode_entry_in_blocks(std::span<const char> archive, const ArchiveEntry& e, std::vector<char>& buffer,
                            const EntrySink& sink) {
    Decoder decoder(archive, e);
    Tally tally(e, buffer.size());
    for (std::size_t want; (want = tally.next_block()) > 0;) {
        const char* data = buffer.data();
        std::size_t got;
        if (decoder.stored()) { // stored bytes go straight from the archive
            auto next = decoder.take_stored(want);
            data = next.data();
            got = next.size();
        } else {
            got = decoder.inflate_into(buffer.data(), want);
        }
        if (!tally.pass(data, got, sink))
            fail(damaged_entry_message(e)); // more than the record says: stop early
        if (got < want) {
            if (!e.block_copy) fail("Stream-Lesefehler");
            break;
        }
    }
    if (!tally.matches()) fail(damaged_entry_message(e));
}

} // namespace kolbrin::zip
