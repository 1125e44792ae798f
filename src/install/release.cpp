// Portable code only.
#include "install/release.hpp"

#include "base/text.hpp"

namespace kolbrin::install {
namespace {

// Copies each part into a string of its own, so that an entry's components do not point into the
// path they were split from: "bin/app" gives {"bin", "app"}.
std::vector<std::string> components_of(std::string_view path) {
    const std::vector<std::string_view> parts = base::split(path, '/');
    return {parts.begin(), parts.end()};
}

} // namespace

Release release_of(std::span<const char> archive, const zip::ArchiveLayout& layout, std::string version) {
    Release release;
    release.version = std::move(version);
    release.archive = archive;
    release.layout = &layout;
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        const zip::ArchiveEntry& e = layout.entries[i];
        Release::Entry entry;
        entry.components = e.components;
        entry.name = e.name;
        entry.directory = e.directory;
        entry.size = e.header.UncompressedSize;
        entry.executable = zip::is_executable(e.header);
        entry.source = Release::Source::archive_entry;
        // Nothing is skipped in this loop, so i is also the entry's place in the release; staging
        // uses it to find the entry in the layout again. The hash stays unset, and staging
        // computes it while decoding.
        entry.archive_entry = i;
        release.entries.push_back(std::move(entry));
    }
    return release;
}

Release release_of(const delta::DeltaArchive& delta) {
    const delta::Manifest& m = delta.manifest;
    Release release;
    release.version = m.version;
    for (std::size_t k = 0; k < m.files.size(); ++k) {
        const delta::Manifest::File& f = m.files[k];
        Release::Entry entry;
        entry.components = components_of(f.path);
        entry.name = f.path;
        entry.size = f.size;
        entry.executable = f.executable;
        entry.hash = f.hash;
        // The cases build on each other by falling through: an executable gets projection, base
        // and frame, a patch base and frame, a whole file the frame alone, its empty base path
        // meaning no base.
        switch (f.source) {
        case delta::Manifest::Source::same:
            // No frame is set: the installed file is kept once its size and the hash set above
            // match.
            entry.source = Release::Source::installed;
            break;
        case delta::Manifest::Source::executable:
            // The executables and frames are indexed by the file's own position in the manifest,
            // so k must count every file, including those kept as installed.
            entry.projection = Release::Entry::Projection{delta.executables[k].map, delta.executables[k].left,
                                                          f.image_base, f.transformed_hash};
            [[fallthrough]];
        case delta::Manifest::Source::patch:
            entry.base_path = f.base_path;
            entry.base_hash = f.base_hash;
            [[fallthrough]];
        case delta::Manifest::Source::whole:
            entry.source = Release::Source::frame;
            entry.frame = delta.frames[k];
            break;
        }
        release.entries.push_back(std::move(entry));
    }
    for (const std::string& folder : m.folders) {
        Release::Entry entry;
        entry.components = components_of(folder);
        // Only the name gets the slash; the components come from the bare path.
        entry.name = folder + "/";
        entry.directory = true;
        release.entries.push_back(std::move(entry));
    }
    release.dropped = dropped_by(m);
    release.lists_dropped = true;
    return release;
}

std::vector<Record::File> dropped_by(const delta::Manifest& manifest) {
    std::vector<Record::File> dropped;
    // The false is the record's executable flag; path, size and hash come from the manifest.
    for (const auto& g : manifest.gone)
        dropped.push_back({g.path, g.size, false, g.hash});
    return dropped;
}

} // namespace kolbrin::install
