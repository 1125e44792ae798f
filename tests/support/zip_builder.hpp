// Builds ZIP archives byte by byte for tests, with every field open to being set wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <zlib.h>

namespace kolbrin::test_support {

struct ZipEntry {
    std::string name;
    std::string data;                 // uncompressed
    std::uint16_t method = 8;         // 0 stored, 8 deflated, anything else as given
    std::uint16_t flag = 0;           // central and local; bit 3 adds a data descriptor
    std::optional<std::uint32_t> crc; // the right one unless given
    std::optional<std::uint32_t> uncompressed_size;
    std::uint16_t made_by = 20; // (3 << 8) for Unix
    std::uint32_t external_attributes = 0;
    std::optional<std::string> raw_data; // entry data as stored, instead of encoding `data`
};

inline std::string deflate_raw(const std::string& data) {
    z_stream s{};
    deflateInit2(&s, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

inline void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The archive's bytes: local headers with data, the central directory, the end record.
inline std::string build_zip(const std::vector<ZipEntry>& entries, const std::string& comment = "") {
    std::string out, central;
    for (const auto& e : entries) {
        const std::string stored = e.raw_data ? *e.raw_data : e.method == 8 ? deflate_raw(e.data) : e.data;
        const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
        const std::uint32_t size = e.uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
        const bool descriptor = (e.flag & 8) != 0;
        const auto offset = static_cast<std::uint32_t>(out.size());
        out += "PK\x03\x04";
        put16(out, 20);
        put16(out, e.flag);
        put16(out, e.method);
        put32(out, 0);
        put32(out, descriptor ? 0 : crc);
        put32(out, descriptor ? 0 : static_cast<std::uint32_t>(stored.size()));
        put32(out, descriptor ? 0 : size);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += stored;
        if (descriptor) {
            out += "PK\x07\x08";
            put32(out, crc);
            put32(out, static_cast<std::uint32_t>(stored.size()));
            put32(out, size);
        }
        central += "PK\x01\x02";
        put16(central, e.made_by);
        put16(central, 20);
        put16(central, e.flag);
        put16(central, e.method);
        put32(central, 0);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(stored.size()));
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, e.external_attributes);
        put32(central, offset);
        central += e.name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, directory_offset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out += comment;
    return out;
}

} // namespace kolbrin::test_support
