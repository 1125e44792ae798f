// Portable code only: decoding one entry of an archive held in memory, stored bytes as they are
// and deflated ones whole through libdeflate (up to a size) or in blocks through ISA-L, checked
// against the central record; zlib's raw inflate, in blocks, is the reference for every
// verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "zip/archive_check.hpp"

struct libdeflate_decompressor;
struct inflate_state;

namespace kolbrin::zip {

// Deflated entries up to this size are decoded whole by libdeflate, into a buffer reused
// between entries; larger ones in blocks through ISA-L, so that memory stays bounded.
inline constexpr std::uint64_t max_whole_entry = 2 << 20;

// Called with each run of decoded bytes in order. Stored bytes come straight from the archive,
// deflated ones from `buffer` (an entry decoded whole in one run).
using EntrySink = std::function<void(const char* data, std::size_t size)>;
// Called when the bytes given to the sink so far are to be forgotten: the entry comes again
// from its start.
using EntryRestart = std::function<void()>;

// What decode_entry keeps from one entry to the next: its block buffer (grown to the largest
// entry decoded whole) and the decoders' states, made on first use. One per thread.
class DecoderWorkspace {
public:
    explicit DecoderWorkspace(std::size_t block = 64 * 1024);
    ~DecoderWorkspace();
    DecoderWorkspace(const DecoderWorkspace&) = delete;
    DecoderWorkspace& operator=(const DecoderWorkspace&) = delete;

    std::vector<char> buffer;

private:
    friend void decode_entry(std::span<const char>, const ArchiveEntry&, DecoderWorkspace&, const EntrySink&,
                             const EntryRestart&);
    struct FreeDecompressor {
        void operator()(libdeflate_decompressor* d) const;
    };
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor_;
    std::unique_ptr<inflate_state> inflate_state_; // complete where the destructor is defined
};

// Decodes `entry` into `sink`, its input bounded to the entry's own data. A sized copy (local
// flag bit 3 clear) takes exactly UncompressedSize bytes, a block copy takes all the decoder
// yields, which must be UncompressedSize bytes; either way the CRC-32 must match. Decoding stops
// as soon as it yields more than the record says. The verdicts are those of decode_entry_in_blocks: an entry
// the fast decoders do not decode cleanly is decoded again by it, after `restart` where part of it had gone
// to the sink. Throws base::Failure (kind archive_damaged): "Stream-Lesefehler" when a sized copy ends early,
// zlib's text for damaged deflate data, damaged_entry_message() for a wrong size or CRC; a failure thrown by
// `sink` or `restart` passes through unchanged.
void decode_entry(std::span<const char> archive, const ArchiveEntry& entry, DecoderWorkspace& space,
                  const EntrySink& sink, const EntryRestart& restart);

// The same through zlib alone, in blocks of `buffer`'s size (any size above zero): the reference whose
// verdicts decode_entry keeps (it falls back to this for anything but a clean whole decode).
void decode_entry_in_blocks(std::span<const char> archive, const ArchiveEntry& entry,
                            std::vector<char>& buffer, const EntrySink& sink);

} // namespace kolbrin::zip
