// Portable code only.
#include "zip/zip_reader.hpp"

#include "base/failure.hpp"
#include "base/utf8.hpp"

namespace kolbrin::zip {
namespace {

// Parses the index of a zip archive held in memory, without touching the entries' compressed data.
// The end record is located first by a backward search, and its offset and count then drive a walk
// over the central directory that yields one TZipHeader per record. All multi-byte fields pass
// through the two little-endian readers, and structural faults are thrown as base::Failure of kind
// archive_damaged. The headers keep pointing into the archive's bytes, so the archive must outlive
// them. The remaining functions replace the archive comment and read or build Unix attributes.
constexpr std::size_t end_record_size = 22;
constexpr std::size_t end_search_window = 65535;
constexpr std::size_t central_record_size = 46;
constexpr char end_signature[] = {'P', 'K', 5, 6};
constexpr char central_signature[] = {'P', 'K', 1, 2};

// Code page 437, bytes 0x80 to 0xFF.
constexpr char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The offset is compared with the size before the subtraction, so an offset taken unchecked from
// the archive, even one far past the end, gives false instead of wrapping around.
bool has_signature(std::span<const char> bytes, std::size_t offset, const char (&signature)[4]) {
    return offset <= bytes.size() && bytes.size() - offset >= 4 &&
           std::equal(signature, signature + 4, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

} // namespace

// Low byte first: the bytes 0x34 0x12 give 0x1234. Bytes past the end count as zero instead of
// failing, so a caller that must tell a truncated field from a zero one has to check the size
// itself.
std::uint16_t read_u16(std::span<const char> bytes, std::size_t offset) {
    std::uint16_t v = 0;
    for (std::size_t k = 0; k < 2; ++k)
        if (offset + k < bytes.size())
            v |= static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset + k]) << (8 * k));
    return v;
}

std::uint32_t read_u32(std::span<const char> bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k)
        if (offset + k < bytes.size())
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + k])) << (8 * k);
    return v;
}

// Code page 65001 is UTF-8. Any other value is read as code page 437: bytes below 0x80 stand for
// themselves, the rest index the table from 0x80, so 0x81 takes element 1, U+00FC. The result is
// UTF-8 either way.
std::string TZipHeader::decoded_name() const {
    if (code_page() == 65001) return base::well_formed_utf8(FileName);
    std::string out;
    for (unsigned char c : FileName)
        base::append_utf8(out, c < 0x80 ? c : cp437_high[c - 0x80]);
    return out;
}

EndRecord find_end_record(std::span<const char> archive) {
    if (archive.empty()) throw base::Failure("Stream-Lesefehler", base::FailureKind::archive_damaged);
    const std::size_t size = archive.size();
    if (size >= 5) {
        const std::size_t lowest = size - std::min(size, end_search_window);
        // Runs from size - 4, the last place four bytes fit, down to `lowest` inclusive; the
        // decrement happens after the comparison, so the unsigned index never wraps into the body.
        // The signature nearest the end wins.
        for (std::size_t at = size - 4 + 1; at-- > lowest;) {
            if (!has_signature(archive, at, end_signature)) continue;
            // A signature with fewer than 18 bytes after it cannot be the end record.
            if (size - at < end_record_size) break;
            EndRecord r;
            r.offset = at;
            r.total_records = read_u16(archive, at + 10);
            // These values are passed on as stored; read_central_directory finds out whether the
            // offset and the count fit the archive.
            r.directory_size = read_u32(archive, at + 12);
            r.directory_offset = read_u32(archive, at + 16);
            r.comment_length = read_u16(archive, at + 20);
            return r;
        }
    }
    throw base::Failure("Fehler beim Lesen der Zip-Datei", base::FailureKind::archive_damaged);
}

std::vector<TZipHeader> read_central_directory(std::span<const char> archive) {
    const EndRecord end = find_end_record(archive);
    std::vector<TZipHeader> entries;
    // Every record takes at least 46 bytes: a count the archive cannot hold fails below
    // without reserving for it.
    entries.reserve(std::min<std::size_t>(end.total_records, archive.size() / central_record_size));
    std::size_t at = end.directory_offset;
    for (unsigned i = 0; i < end.total_records; ++i) {
        if (!has_signature(archive, at, central_signature))
            throw base::Failure("Ungültige Signatur des zentralen Zip-Headers",
                                base::FailureKind::archive_damaged);
        // The signature check has already shown that `at` lies within the archive, so this
        // subtraction cannot wrap; this check in turn protects the one for the variable part.
        if (archive.size() - at < central_record_size)
            throw base::Failure("Fehler beim Lesen der Zip-Datei", base::FailureKind::archive_damaged);
        TZipHeader h;
        h.MadeByVersion = read_u16(archive, at + 4);
        h.RequiredVersion = read_u16(archive, at + 6);
        h.Flag = read_u16(archive, at + 8);
        h.CompressionMethod = read_u16(archive, at + 10);
        h.ModifiedDateTime = read_u32(archive, at + 12);
        h.CRC32 = read_u32(archive, at + 16);
        h.CompressedSize = read_u32(archive, at + 20);
        h.UncompressedSize = read_u32(archive, at + 24);
        h.FileNameLength = read_u16(archive, at + 28);
        h.ExtraFieldLength = read_u16(archive, at + 30);
        h.FileCommentLength = read_u16(archive, at + 32);
        h.DiskNumberStart = read_u16(archive, at + 34);
        h.InternalAttributes = read_u16(archive, at + 36);
        h.ExternalAttributes = read_u32(archive, at + 38);
        h.LocalHeaderOffset = read_u32(archive, at + 42);
        const std::size_t variable = std::size_t{h.FileNameLength} + h.ExtraFieldLength + h.FileCommentLength;
        if (archive.size() - at - central_record_size < variable)
            throw base::Failure("Fehler beim Lesen der Zip-Datei", base::FailureKind::archive_damaged);
        const char* p = archive.data() + at + central_record_size;
        // Views into the archive, not copies. directory_span in update_archive.cpp subtracts the
        // archive's address from FileComment's, so the view must point there even when the comment
        // is empty.
        h.FileName = {p, h.FileNameLength};
        h.ExtraField = {p + h.FileNameLength, h.ExtraFieldLength};
        h.FileComment = {p + h.FileNameLength + h.ExtraFieldLength, h.FileCommentLength};
        entries.push_back(h);
        at += central_record_size + variable;
    }
    return entries;
}

std::string with_comment(std::string archive, std::string_view comment) {
    const EndRecord end = find_end_record({archive.data(), archive.size()});
    // Cuts off the old length field and all that follows it; the new length, low byte first, and
    // the comment are then appended in its place.
    archive.resize(end.comment_length_offset());
    archive += static_cast<char>(comment.size() & 0xFF);
    archive += static_cast<char>((comment.size() >> 8) & 0xFF);
    archive += comment;
    return archive;
}

// The upper byte 3 marks a Unix origin; only then are the upper 16 attribute bits taken as a mode.
// One execute bit of owner, group or others is enough, so a directory with mode 0755 passes too.
bool is_executable(const TZipHeader& header) {
    return (header.MadeByVersion >> 8) == 3 && ((header.ExternalAttributes >> 16) & 0111) != 0;
}

// The mode goes into the upper half, where is_executable looks for it: a plain file gets
// 0x81A40000. Directories also carry 0x10, the DOS directory attribute, and ignore `executable`.
std::uint32_t unix_attributes(bool directory, bool executable) {
    if (directory) return (040755u << 16) | 0x10;
    return (executable ? 0100755u : 0100644u) << 16;
}

} // namespace kolbrin::zip
