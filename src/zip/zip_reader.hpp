// Portable code only: reading a ZIP archive held in memory, in place. The central directory
// governs; of a local header only the data position and the flag bit 3 are used. ZIP64,
// multi-disk archives and encryption are not interpreted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::zip {

// One central directory record. The byte fields are views into the archive, which the reader
// never copies; they are valid as long as the archive's bytes are.
struct TZipHeader {
    std::uint16_t MadeByVersion = 0;
    std::uint16_t RequiredVersion = 0;
    std::uint16_t Flag = 0;
    std::uint16_t CompressionMethod = 0;
    std::uint32_t ModifiedDateTime = 0;
    std::uint32_t CRC32 = 0;
    std::uint32_t CompressedSize = 0;
    std::uint32_t UncompressedSize = 0;
    std::uint16_t FileNameLength = 0;
    std::uint16_t ExtraFieldLength = 0;
    std::uint16_t FileCommentLength = 0;
    std::uint16_t DiskNumberStart = 0;
    std::uint16_t InternalAttributes = 0;
    std::uint32_t ExternalAttributes = 0;
    std::uint32_t LocalHeaderOffset = 0;
    std::string_view FileName;
    std::string_view ExtraField;
    std::string_view FileComment;

    // 65001 (UTF-8) when flag bit 11 is set, else 437 (the IBM PC code page).
    unsigned code_page() const { return (Flag & 0x0800) != 0 ? 65001u : 437u; }
    // The name as text (UTF-8): malformed UTF-8 becomes U+FFFD; decoding never fails.
    std::string decoded_name() const;
};

// Made on Unix (the upper byte of MadeByVersion 3) with an execute bit among the mode bits of the
// external attributes' upper half.
bool is_executable(const TZipHeader& header);
// The MadeByVersion and ExternalAttributes of a file (executable or not) or folder made on Unix,
// mode bits 0755/0644 and, for a folder, the DOS directory bit.
inline constexpr std::uint16_t unix_made_by = (3 << 8) | 20;
std::uint32_t unix_attributes(bool directory, bool executable);

// Where the end record was found and what it says.
struct EndRecord {
    std::size_t offset = 0; // of its signature
    std::uint16_t total_records = 0;
    std::uint32_t directory_size = 0;
    std::uint32_t directory_offset = 0;
    std::uint16_t comment_length = 0;
    // Where its comment-length field stands, and where its comment begins.
    std::size_t comment_length_offset() const { return offset + 20; }
    std::size_t comment_offset() const { return offset + 22; }
};

// The end record: its signature searched from the end within the last 65,535 bytes, the one
// nearest to the end taken. Throws Failure("Stream-Lesefehler") for no bytes and
// Failure("Fehler beim Lesen der Zip-Datei") when there is none (or fewer than 18 bytes
// follow the signature).
EndRecord find_end_record(std::span<const char> archive);

// `archive` with `comment` (at most 65,535 bytes) as its comment in place of the one it had.
// Throws as find_end_record does.
std::string with_comment(std::string archive, std::string_view comment);

// The central directory as an entry list, in its order. Throws Failure with the messages of
// find_end_record, "Ungültige Signatur des zentralen Zip-Headers", or "Fehler beim Lesen der
// Zip-Datei" for a record cut off by the end of the archive.
std::vector<TZipHeader> read_central_directory(std::span<const char> archive);

// Little-endian fields at `offset`; bytes past the end read as 0.
std::uint16_t read_u16(std::span<const char> bytes, std::size_t offset);
std::uint32_t read_u32(std::span<const char> bytes, std::size_t offset);

} // namespace kolbrin::zip
