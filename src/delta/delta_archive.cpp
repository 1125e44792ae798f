// Portable code only.
#include "delta/delta_archive.hpp"

#include <string>

#include "base/failure.hpp"
#include "zip/entry_decoder.hpp"

namespace kolbrin::delta {
namespace {

// Reads the manifest out of a delta archive's first entry, then pairs the manifest's files with
// the entries after it. Two positions move together: one over the files, one over the entries, the
// second only for files that have a frame. Each mismatch ends in unusable, which throws, so a
// returned DeltaArchive has passed all the checks.
constexpr std::uint16_t method_stored = 0;

[[noreturn]] void unusable(const std::string& why) {
    throw base::Failure("Das Delta ist unbrauchbar: " + why, base::FailureKind::archive_damaged);
}

} // namespace

DeltaArchive read_delta_archive(std::span<const char> archive, const zip::ArchiveLayout& layout,
                                std::string_view version_text, std::string_view from_version_text,
                                unsigned format) {
    const auto& entries = layout.entries;
    if (entries.empty() || entries[0].name != manifest_entry_name) unusable("keine Liste am Anfang");
    if (entries[0].header.UncompressedSize > max_manifest_size) unusable("Liste zu groß");
    std::string text;
    zip::DecoderWorkspace space;
    zip::decode_entry(
        archive, entries[0], space, [&](const char* data, std::size_t size) { text.append(data, size); },
        [&] { text.clear(); });
    base::ParseError why;
    auto manifest = parse_manifest(text, &why);
    if (!manifest) unusable("Liste unlesbar (" + why.text() + ")");
    if (manifest->version != version_text || manifest->from != from_version_text)
        unusable("Liste für ein anderes Versionspaar");
    if (manifest->format != format) unusable("Liste einer anderen Art");
    DeltaArchive delta{std::move(*manifest), {}, {}};
    delta.frames.resize(delta.manifest.files.size());
    delta.executables.resize(delta.manifest.files.size());
    std::size_t next = 1;
    for (std::size_t k = 0; k < delta.manifest.files.size(); ++k) {
        const Manifest::File& f = delta.manifest.files[k];
        if (f.source == Manifest::Source::same) continue;
        if (next >= entries.size()) unusable("Datenblock fehlt: " + f.path);
        const zip::ArchiveEntry& e = entries[next++];
        if (e.name != f.path || e.directory || e.header.CompressionMethod != method_stored || e.block_copy ||
            e.header.CompressedSize != e.header.UncompressedSize ||
            e.data_end - e.data_start != e.header.CompressedSize)
            unusable("Datenblock passt nicht: " + e.name);
        std::span<const char> data = archive.subspan(e.data_start, e.data_end - e.data_start);
        if (f.source == Manifest::Source::executable) {
            // The sizes come from outside: compared one at a time, so that no sum can wrap.
            if (f.map_size > data.size() || f.left_size > data.size() - f.map_size)
                unusable("Datenblock zu kurz: " + e.name);
            const std::string_view all(data.data(), data.size());
            delta.executables[k] = {all.substr(0, f.map_size), all.substr(f.map_size, f.left_size)};
            data = data.subspan(f.map_size + f.left_size);
        }
        delta.frames[k] = data;
    }
    if (next != entries.size()) unusable("überzähliger Eintrag: " + entries[next].name);
    return delta;
}

} // namespace kolbrin::delta
