// Portable code only: decoding one entry of an archive held in memory, stored bytes as they are
// and deflated ones whole through libdeflate (up to a size) or in blocks through zlib's raw
// inflate, checked against the central record.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "zip/archive_check.hpp"

namespace kolbrin::zip {

// Called with each run of decoded bytes in order. Stored bytes come straight from the archive,
// deflated ones from `buffer` (an entry decoded whole in one run).
using EntrySink = std::function<void(const char* data, std::size_t size)>;

// Decodes `entry` into `sink`, its input bounded to the entry's own data. A sized copy (local
// flag bit 3 clear) takes exactly UncompressedSize bytes, a block copy takes all the decoder
// yields, which must be UncompressedSize bytes; either way the CRC-32 must match. Decoding stops
// as soon as it yields more than the record says. `buffer` (any size above zero) is reused
// between calls; it grows to the size of the largest entry decoded whole (at most 8 MiB). Throws base::Failure (kind archive_damaged): "Stream-Lesefehler" when a sized
// copy ends early, zlib's text for damaged deflate data, damaged_entry_message() for a wrong
// size or CRC; a failure thrown by `sink` passes through unchanged.
void decode_entry(std::span<const char> archive, const ArchiveEntry& entry, std::vector<char>& buffer,
                  const EntrySink& sink);

// The same through zlib alone, in blocks of `buffer`'s size: the reference whose verdicts
// decode_entry keeps (it falls back to this for anything but a clean whole decode).
void decode_entry_in_blocks(std::span<const char> archive, const ArchiveEntry& entry, std::vector<char>& buffer,
                            const EntrySink& sink);

} // namespace kolbrin::zip
