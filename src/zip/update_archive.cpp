// Portable code only.
#include "zip/update_archive.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <vector>
#include <zlib.h>

#include "base/failure.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "install/file_system.hpp"
#include "zip/zip_reader.hpp"

namespace kolbrin::zip {
namespace files = install::files;
namespace {

constexpr std::size_t local_header_size = 30;
constexpr char local_signature[] = {'P', 'K', 3, 4};
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflated = 8;
constexpr std::uint16_t flag_data_descriptor = 0x0008;
// Paths (of directories) of this many UTF-16 units or more are refused.
constexpr std::size_t max_path_units = 260;
// Decoded bytes move through a buffer of this size.
constexpr std::size_t copy_block = 64 * 1024;

[[noreturn]] void fail(std::string message) {
    throw base::Failure(std::move(message));
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// An entry as the checks have found it.
struct Entry {
    const TZipHeader* header;
    std::string name;                    // decoded, as in the archive
    std::vector<std::string> components; // the name's path, "." and ".." resolved
    bool directory = false;              // the name ends with a separator (or is empty)
    std::size_t start = 0;               // of its local header
    std::size_t data_start = 0;
    std::size_t data_end = 0; // data_start + CompressedSize, at most the archive's end
    bool block_copy = false;  // local flag bit 3
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Control characters, quotation mark, less-than, greater-than and vertical bar.
bool has_forbidden_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '<' || c == '>' || c == '|';
    });
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n; // a lead byte starts a character
        if ((c & 0xF8) == 0xF0) ++n; // four-byte sequences need two units
    }
    return n;
}

std::vector<Entry> examine_entries(std::span<const char> archive, const std::vector<TZipHeader>& headers) {
    std::vector<Entry> entries;
    entries.reserve(headers.size());
    for (const TZipHeader& h : headers) {
        Entry e;
        e.header = &h;
        e.start = h.LocalHeaderOffset;
        if (e.start > archive.size() || archive.size() - e.start < 4 ||
            !std::equal(local_signature, local_signature + 4,
                        archive.begin() + static_cast<std::ptrdiff_t>(e.start)))
            fail("Ungültige Signatur des lokalen Zip-Headers");
        e.block_copy = (read_u16(archive, e.start + 6) & flag_data_descriptor) != 0;
        e.data_start =
            e.start + local_header_size + read_u16(archive, e.start + 26) + read_u16(archive, e.start + 28);
        e.data_end = std::min<std::size_t>(e.data_start + h.CompressedSize, archive.size());
        e.data_start = std::min(e.data_start, archive.size());

        if (h.CompressionMethod != method_stored && h.CompressionMethod != method_deflated)
            // The text the original reader gives: it looks the method up in its table of
            // decoders and reports a missing row as an entry it cannot find.
            fail("Eintrag nicht gefunden");

        e.name = h.decoded_name();
        if (!e.name.empty() && has_forbidden_character(e.name)) fail("Ungültige Zeichen im Pfad");
        // Absolute names, drive designators and names that climb out of the target are refused.
        const bool unsafe_start = !e.name.empty() && is_separator(e.name[0]);
        const bool drive = e.name.size() >= 2 && e.name[1] == ':';
        bool escapes = false;
        e.components = base::resolve_components(e.name, "/\\", &escapes);
        if (unsafe_start || drive || escapes)
            fail("Der Pfad " + quoted(e.name) + " führt aus dem Zielverzeichnis hinaus");
        e.directory = e.name.empty() || is_separator(e.name.back());
        entries.push_back(std::move(e));
    }
    return entries;
}

// No entry's local header and data may share bytes with another's or with the central
// directory: overlapping entries let a few kilobytes unpack to gigabytes.
void refuse_overlaps(const std::vector<Entry>& entries, std::size_t directory_start,
                     std::size_t directory_end) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    spans.reserve(entries.size() + 1);
    for (const Entry& e : entries)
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

// Decodes one entry: stored bytes as they are, deflated ones through zlib's raw inflate. The
// input is the entry's own data only.
class Decoder {
public:
    Decoder(std::span<const char> archive, const Entry& e)
        : deflated_(e.header->CompressionMethod == method_deflated),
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

std::string damaged(const Entry& e) {
    return "Prüfsummenfehler im Eintrag " + quoted(e.name);
}

// Decodes an entry into `sink` and checks what came out against the central record: a sized
// copy (local flag bit 3 clear) takes exactly UncompressedSize bytes, a block copy takes all the
// decoder yields, which must be UncompressedSize bytes; either way the CRC-32 must match.
void decode_entry(std::span<const char> archive, const Entry& e, std::vector<char>& buffer,
                  const std::function<void(const char*, std::size_t)>& sink) {
    Decoder decoder(archive, e);
    const std::uint64_t expected = e.header->UncompressedSize;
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
            if (total > expected) fail(damaged(e)); // more than the record says: stop early
            crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(got));
            sink(data, got);
        }
        if (got < want) {
            if (!e.block_copy) fail("Stream-Lesefehler");
            break;
        }
    }
    if (total != expected || crc != e.header->CRC32) fail(damaged(e));
}

struct Checked {
    std::vector<TZipHeader> headers;
    std::vector<Entry> entries;
};

// Everything about the archive that does not depend on where it goes, without decoding.
void examine(std::span<const char> archive, Checked& c) {
    c.headers = read_central_directory(archive);
    c.entries = examine_entries(archive, c.headers);
    auto [directory_start, directory_end] = directory_span(archive, c.headers);
    refuse_overlaps(c.entries, directory_start, directory_end);
}

// Where an entry goes: its full path, and that of the directory it lies in.
struct Placement {
    std::string path;
    std::string directory; // full path, with its trailing separator
};

bool starts_with_path(const std::string& path, const std::string& prefix) {
    if (path.size() < prefix.size()) return false;
    if (!files::has_drive_designators()) return path.compare(0, prefix.size(), prefix) == 0;
    return base::equals_ignoring_case(path.substr(0, prefix.size()), prefix);
}

// `target_full` is the target directory as full_path gives it, with its trailing separator.
Placement place(const std::string& target_full, const Entry& e) {
    const char sep = files::separator();
    std::string relative;
    for (const auto& part : e.components)
        relative += part + sep;
    if (!e.directory && !relative.empty()) relative.pop_back();
    // The target is joined in its full form: made absolute once, not again for every entry.
    std::string joined = target_full + relative;

    std::string directory_part =
        joined.substr(0, joined.find_last_of(files::has_drive_designators() ? "\\/" : "/") + 1);
    std::string full;
    int error = 0;
    if (!files::full_path(directory_part, full, error)) fail(files::error_text(error));
    if (!full.empty() && full.back() != sep) full += sep;
    if (utf16_length(full) >= max_path_units) fail("Der angegebene Pfad ist zu lang");
    const std::size_t drive_length =
        files::has_drive_designators() && full.size() >= 2 && full[1] == ':' ? 2 : 0;
    if (full.find(':', drive_length) != std::string::npos) fail("Das Pfadformat wird nicht unterstützt");
    if (has_forbidden_character(full) || full.find_first_not_of(' ') == std::string::npos)
        fail("Ungültige Zeichen im Pfad");
    if (files::has_drive_designators() && !files::drive_exists(full))
        fail("Das Laufwerk wurde nicht gefunden");
    // Whatever the file system makes of a name, it must not lead out of the target.
    if (!starts_with_path(full, target_full))
        fail("Der Pfad " + quoted(e.name) + " führt aus dem Zielverzeichnis hinaus");

    Placement p;
    p.directory = full;
    p.path =
        e.directory
            ? full
            : full + joined.substr(joined.find_last_of(files::has_drive_designators() ? "\\/" : "/") + 1);
    return p;
}

// Creates the missing directories of `full` (ending with a separator), outermost first, and
// notes those it created. One that cannot be created is passed over: a file below it then
// fails at its creation. `present` remembers the directories already seen to exist.
void create_directories(const std::string& full, std::set<std::string>& present,
                        std::vector<std::string>& created) {
    const char sep = files::separator();
    if (present.count(full) != 0) return;
    for (std::size_t at = full.find(sep, 1); at != std::string::npos; at = full.find(sep, at + 1)) {
        std::string prefix = full.substr(0, at);
        if (prefix.empty() || (prefix.size() == 2 && prefix[1] == ':') || present.count(prefix) != 0)
            continue;
        if (files::is_directory(prefix)) {
            present.insert(prefix);
        } else if (files::create_directory(prefix)) {
            created.push_back(prefix);
            present.insert(prefix);
        }
    }
    present.insert(full);
}

std::string cannot_create(const std::string& path, int error) {
    return "Datei " + quoted(path) + " kann nicht erstellt werden. " + files::error_text(error);
}

bool made_executable(const TZipHeader& h) {
    // Made on Unix (upper byte 3) with an execute bit among the mode bits of the attributes.
    return (h.MadeByVersion >> 8) == 3 && ((h.ExternalAttributes >> 16) & 0111) != 0;
}

} // namespace

std::size_t update_archive_extent(std::span<const char> archive) {
    Checked c;
    examine(archive, c);
    std::size_t extent = directory_span(archive, c.headers).second;
    for (const Entry& e : c.entries)
        extent = std::max({extent, e.data_end, e.start + local_header_size});
    return extent;
}

void check_update_archive(std::span<const char> archive) {
    Checked c;
    examine(archive, c);
    std::vector<char> buffer(copy_block);
    for (const Entry& e : c.entries)
        if (!e.directory) decode_entry(archive, e, buffer, [](const char*, std::size_t) {});
}

void unpack_update_archive(std::span<const char> archive, const std::string& target_directory) {
    Checked c;
    examine(archive, c);
    std::string target_full;
    int error = 0;
    if (!files::full_path(target_directory, target_full, error)) fail(files::error_text(error));
    if (target_full.empty() || target_full.back() != files::separator()) target_full += files::separator();
    std::vector<Placement> placements;
    placements.reserve(c.entries.size());
    for (const Entry& e : c.entries)
        placements.push_back(place(target_full, e));

    // Decode every file into a new file beside its destination.
    struct Staged {
        std::string path, destination;
    };
    std::vector<Staged> staged;
    std::vector<std::string> created_directories;
    std::set<std::string> present_directories;
    auto discard = [&](bool directories_too) {
        for (const auto& s : staged)
            files::remove_file(s.path);
        staged.clear();
        if (directories_too)
            for (auto it = created_directories.rbegin(); it != created_directories.rend(); ++it)
                files::remove_directory(*it);
    };
    try {
        std::vector<char> buffer(copy_block);
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const Entry& e = c.entries[i];
            const Placement& p = placements[i];
            create_directories(p.directory, present_directories, created_directories);
            if (e.directory) continue;
            const std::string path = p.directory + ".kolbrin-update-" + std::to_string(i) + ".tmp";
            files::NewFile file;
            int error = 0;
            bool created = file.create(path, made_executable(*e.header), p.path, error);
            if (!created && files::exists(path)) { // a leftover of an interrupted run
                files::remove_file(path);
                created = file.create(path, made_executable(*e.header), p.path, error);
            }
            if (!created) fail(cannot_create(p.path, error));
            staged.push_back({path, p.path});
            decode_entry(archive, e, buffer, [&](const char* data, std::size_t size) {
                if (!file.write(data, size, error))
                    fail("Fehler beim Schreiben der Datei " + quoted(p.path) + ". " +
                         files::error_text(error));
            });
            if (!file.close(error))
                fail("Fehler beim Schreiben der Datei " + quoted(p.path) + ". " + files::error_text(error));
        }
        // Every file decoded soundly: see that each destination can be replaced, then replace them.
        for (const auto& s : staged) {
            int error = 0;
            if (!files::can_replace(s.destination, error)) fail(cannot_create(s.destination, error));
        }
    } catch (...) {
        discard(true);
        throw;
    }
    for (std::size_t k = 0; k < staged.size(); ++k) {
        int error = 0;
        if (!files::replace_file(staged[k].path, staged[k].destination, error)) {
            for (std::size_t rest = k; rest < staged.size(); ++rest)
                files::remove_file(staged[rest].path);
            fail(cannot_create(staged[k].destination, error));
        }
    }
}

} // namespace kolbrin::zip
