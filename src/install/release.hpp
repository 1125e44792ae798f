// Portable code only: what an installation installs, whatever it came from. A full archive and a
// delta are each adapted once into a Release; the plan, the free-space count, the staging, the
// record and the removals work on it alone and never ask where a file came from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "delta/delta_archive.hpp"
#include "install/record.hpp"
#include "zip/archive_check.hpp"

namespace kolbrin::install {

struct Release {
    // How a file's bytes are made.
    enum class Source {
        archive_entry, // decoded from an entry of the full archive
        frame,         // decoded from a zstd frame, against an installed file where it names one
        installed,     // the installed file as it stands, checked against its SHA-256 and kept
    };
    // A folder, or a file with where its bytes come from, as the source lists them.
    struct Entry {
        std::vector<std::string> components; // its path, "." and ".." resolved; empty for the top
        std::string name;                    // as the source spells it, for messages
        bool directory = false;
        // Files only.
        std::uint64_t size = 0;
        bool executable = false;
        std::optional<base::Sha256Digest> hash; // where the source says it ahead (a delta)
        Source source = Source::archive_entry;
        std::size_t archive_entry = 0; // archive_entry: its index in `layout`
        std::span<const char> frame;   // frame: the frame's bytes
        std::string base_path;         // frame: the installed file it is decoded against; empty: none
        base::Sha256Digest base_hash{};
        // frame of an executable, rebuilt from its base's projection (delta/executable.hpp): the
        // rest of what the rebuild takes.
        struct Projection {
            std::string_view map, left;
            std::uint64_t image_base = 0;
            base::Sha256Digest transformed_hash{};
        };
        std::optional<Projection> projection;
    };

    std::string version; // the release's version text, for its record
    // In the source's order; a path may come again, and then the last one gives its content.
    std::vector<Entry> entries;
    // What a verified manifest says the release drops, on top of what the installed record says:
    // removed on the same terms (only where still as listed). `lists_dropped`: a manifest said it
    // (also where it drops nothing).
    std::vector<Record::File> dropped;
    bool lists_dropped = false;
    // Where archive entries are decoded from.
    std::span<const char> archive;
    const zip::ArchiveLayout* layout = nullptr;
};

// A full archive examined as `layout` (both outlive the release), as release `version`.
Release release_of(std::span<const char> archive, const zip::ArchiveLayout& layout, std::string version);
// A delta read once its signature verified (outliving the release): its files made from frames or
// kept, its empty folders, and what it drops.
Release release_of(const delta::DeltaArchive& delta);
// What a verified manifest drops, for a release made otherwise (a full archive after its delta
// failed).
std::vector<Record::File> dropped_by(const delta::Manifest& manifest);

} // namespace kolbrin::install
