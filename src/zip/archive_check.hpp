// Portable code only: the rules an update archive must keep before any of it is decoded, and the
// check of the whole archive. Nothing here knows where the archive goes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zip/zip_reader.hpp"

namespace kolbrin::zip {

// An entry as the checks have found it. `header`'s byte fields view the archive's bytes.
struct ArchiveEntry {
    TZipHeader header;
    std::string name;                    // decoded, as in the archive
    std::vector<std::string> components; // the name's path, "." and ".." resolved
    bool directory = false;              // the name ends with a separator (or is empty)
    std::size_t start = 0;               // of its local header
    std::size_t data_start = 0;
    std::size_t data_end = 0; // data_start + CompressedSize, at most the archive's end
    bool block_copy = false;  // local flag bit 3
};

struct ArchiveLayout {
    std::vector<ArchiveEntry> entries; // in central directory order
    // The end of the last byte the extraction reads: local headers, entry data and central
    // directory records.
    std::size_t extent = 0;
};

// The central directory, every local header, method, name and path rule, and that no entry's
// data overlaps another's or the central directory. Throws base::Failure (kind archive_damaged)
// with the message of the first fault.
ArchiveLayout examine_archive(std::span<const char> archive);

// examine_archive, then the decoding of every entry against its size and CRC-32; nothing is
// written.
void check_update_archive(std::span<const char> archive);
// The decoding of every entry of an archive examined as `layout`, the same way.
void check_entries(std::span<const char> archive, const ArchiveLayout& layout);

// "Prüfsummenfehler im Eintrag "<name>"".
std::string damaged_entry_message(const ArchiveEntry& e);

} // namespace kolbrin::zip
