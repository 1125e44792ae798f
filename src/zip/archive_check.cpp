// Portable code only.
#include "zip/archive_check.hpp"

#include <algorithm>
#include <vector>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "zip/entry_decoder.hpp"
#include "zip/names.hpp"

namespace kolbrin::zip {
namespace {

constexpr std::size_t local_header_size = 30;
constexpr char local_signature[] = {'P', 'K', 3, 4};
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflated = 8;
constexpr std::uint16_t flag_encrypted = 0x0001;
constexpr std::uint16_t flag_data_descriptor = 0x0008;
// Decoded bytes move through a buffer of this size while an archive is checked.
constexpr std::size_t check_block = 64 * 1024;

[[noreturn]] void fail(std::string message) {
    throw base::Failure(std::move(message), base::FailureKind::archive_damaged);
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::vector<ArchiveEntry> examine_entries(std::span<const char> archive,
                                          const std::vector<TZipHeader>& headers) {
    std::vector<ArchiveEntry> entries;
    entries.reserve(headers.size());
    for (const TZipHeader& h : headers) {
        ArchiveEntry e;
        e.header = h;
        e.start = h.LocalHeaderOffset;
        if (e.start > archive.size() || archive.size() - e.start < 4 ||
            !std::equal(local_signature, local_signature + 4,
                        archive.begin() + static_cast<std::ptrdiff_t>(e.start)))
            fail("Ungültige Signatur des lokalen Zip-Headers");
        const std::uint16_t local_flag = read_u16(archive, e.start + 6);
        e.block_copy = (local_flag & flag_data_descriptor) != 0;
        e.data_start =
            e.start + local_header_size + read_u16(archive, e.start + 26) + read_u16(archive, e.start + 28);
        e.data_end = std::min<std::size_t>(e.data_start + h.CompressedSize, archive.size());
        e.data_start = std::min(e.data_start, archive.size());

        if (h.CompressionMethod != method_stored && h.CompressionMethod != method_deflated)
            // The text the original reader gives: it looks the method up in its table of
            // decoders and reports a missing row as an entry it cannot find.
            fail("Eintrag nicht gefunden");

        e.name = h.decoded_name();
        // Encrypted data is never decrypted here: taken as it stands it would install garbage
        // (or, with a CRC forged to match, bytes nobody meant to install).
        if (((h.Flag | local_flag) & flag_encrypted) != 0) fail(damaged_entry_message(e));
        e.components = entry_components(e.name);
        e.directory = e.name.empty() || is_separator(e.name.back());
        entries.push_back(std::move(e));
    }
    return entries;
}

// No entry's local header and data may share bytes with another's or with the central
// directory: overlapping entries let a few kilobytes unpack to gigabytes.
void refuse_overlaps(const std::vector<ArchiveEntry>& entries, std::size_t directory_start,
                     std::size_t directory_end) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    spans.reserve(entries.size() + 1);
    for (const ArchiveEntry& e : entries)
        spans.emplace_back(e.start, std::max(e.data_end, e.start + local_header_size));
    spans.emplace_back(directory_start, directory_end);
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 1; k < spans.size(); ++k)
        if (spans[k].first < spans[k - 1].second) fail("Die Einträge der Zip-Datei überlappen sich");
}

// The central directory's extent: from its offset to the end of its last record.
std::pair<std::size_t, std::size_t> directory_span(std::span<const char> archive,
                                                   const std::vector<TZipHeader>& headers) {
    const EndRecord end = find_end_record(archive);
    if (headers.empty()) return {end.directory_offset, end.directory_offset};
    const TZipHeader& last = headers.back();
    const std::size_t last_end =
        static_cast<std::size_t>(last.FileComment.data() - archive.data()) + last.FileComment.size();
    return {end.directory_offset, last_end};
}

} // namespace

std::string damaged_entry_message(const ArchiveEntry& e) {
    return "Prüfsummenfehler im Eintrag " + base::quoted(e.name);
}

ArchiveLayout examine_archive(std::span<const char> archive) {
    const std::vector<TZipHeader> headers = read_central_directory(archive);
    ArchiveLayout layout;
    layout.entries = examine_entries(archive, headers);
    auto [directory_start, directory_end] = directory_span(archive, headers);
    refuse_overlaps(layout.entries, directory_start, directory_end);
    layout.extent = directory_end;
    for (const ArchiveEntry& e : layout.entries)
        layout.extent = std::max({layout.extent, e.data_end, e.start + local_header_size});
    return layout;
}

void check_update_archive(std::span<const char> archive) {
    check_entries(archive, examine_archive(archive));
}

void check_entries(std::span<const char> archive, const ArchiveLayout& layout) {
    DecoderWorkspace space(check_block);
    for (const ArchiveEntry& e : layout.entries)
        if (!e.directory)
            decode_entry(
                archive, e, space, [](const char*, std::size_t) {}, [] {});
}

} // namespace kolbrin::zip
