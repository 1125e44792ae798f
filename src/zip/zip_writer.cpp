// Portable code only.
#include "zip/zip_writer.hpp"

#include <zlib.h>

#include "base/failure.hpp"

namespace kolbrin::zip {
namespace {

// Builds a ZIP archive in memory in two strings that grow side by side: ZipWriter::add appends a
// local header with its data to one and the matching central record to the other, and finish joins
// them and closes with the end record. The numbers pass through put16 and put32, low byte first,
// and bits above the field's width are dropped, so 70,000 in a 16-bit field becomes 4,464. An
// entry's offset is the length of the first string before the entry is added, so nothing may be
// put in front of that string later.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

} // namespace

std::string deflate_raw(std::string_view data, int level) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw base::Failure("deflate cannot start");
    // deflateBound is the worst case for this stream, so the single Z_FINISH call below has room
    // to end with Z_STREAM_END.
    std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    // Frees zlib's state before the result is judged, so that the throw leaks nothing.
    deflateEnd(&s);
    if (rc != Z_STREAM_END) throw base::Failure("deflate failed");
    return out;
}

void ZipWriter::add(const WriterEntry& e) {
    std::string& out = out_;
    std::string& central = central_;
    const std::string stored = e.raw_data      ? *e.raw_data
                               : e.method == 8 ? deflate_raw(e.data, e.level)
                                               : e.data;
    // The checksum is of the uncompressed bytes, also when raw_data replaces what is stored.
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint32_t size = e.uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const bool descriptor = (e.flag & 8) != 0;
    const auto offset = static_cast<std::uint32_t>(out.size());
    out += "PK\x03\x04";
    put16(out, 20);
    put16(out, e.flag);
    put16(out, e.method);
    put32(out, e.modified);
    // With bit 3 the local fields are 0 and the true values follow the data; the central record
    // has them either way.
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
    put32(central, e.modified);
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
    ++count_;
}

std::string ZipWriter::finish(std::string_view comment) {
    std::string out = std::move(out_);
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += central_;
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    put16(out, count_);
    put16(out, count_);
    put32(out, static_cast<std::uint32_t>(central_.size()));
    put32(out, directory_offset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out += comment;
    // A moved-from string has no promised content, hence the clear before the writer is used
    // again.
    out_.clear();
    central_.clear();
    count_ = 0;
    return out;
}

std::string write_zip(const std::vector<WriterEntry>& entries, std::string_view comment) {
    ZipWriter writer;
    for (const WriterEntry& e : entries)
        writer.add(e);
    return writer.finish(comment);
}

} // namespace kolbrin::zip
