// Portable code only: writing a ZIP archive in memory. Every field can be given; left alone each
// is what a well-formed archive holds. The publisher's tool writes its releases with it, and the
// tests forge damaged archives (wrong CRCs, sizes, flags) with the same code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::zip {

struct WriterEntry {
    std::string name;
    std::string data;         // uncompressed
    std::uint16_t method = 8; // 0 stored, 8 deflated; any other number is written as given, the data stored
    std::uint16_t flag = 0;   // central and local; bit 3 adds a data descriptor
    std::optional<std::uint32_t> crc; // the right one unless given
    std::optional<std::uint32_t> uncompressed_size;
    std::uint16_t made_by = 20; // (3 << 8) | 20 for Unix, whose permissions stand in external_attributes
    std::uint32_t external_attributes = 0;
    std::optional<std::string> raw_data; // entry data as stored, instead of encoding `data`
    int level = 1;                       // zlib's compression level for method 8
    std::uint32_t modified = 0;          // MS-DOS time (low half) and date (high half)
};

// The raw deflate stream (no zlib header) of `data`.
std::string deflate_raw(std::string_view data, int level);

// An archive written an entry at a time: each is encoded as it is added, so that its data need
// not stay. Counts beyond 65,535 entries or 4 GiB are not written (no ZIP64).
class ZipWriter {
public:
    void add(const WriterEntry& e);
    // The archive's bytes: local headers with data, the central directory, the end record with
    // `comment`. The writer is empty afterwards.
    std::string finish(std::string_view comment = {});

private:
    std::string out_, central_;
    std::uint32_t count_ = 0;
};

// The archive of `entries`, written in one go.
std::string write_zip(const std::vector<WriterEntry>& entries, std::string_view comment = {});

} // namespace kolbrin::zip
