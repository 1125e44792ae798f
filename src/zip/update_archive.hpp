// Portable code only: checking and unpacking the update archive.
#pragma once

#include <span>
#include <string>

namespace kolbrin::zip {

// Checks the whole archive without writing anything: the central directory, every local
// header, method, name and path rule, that no entry's data overlaps another's or the central
// directory, and the decoding of every entry against its size and CRC-32. Throws Failure with
// the message of the first fault.
void check_update_archive(std::span<const char> archive);

// The end of the last byte the extraction reads of the archive: local headers, entry data and
// central directory records. Throws Failure as check_update_archive does for a malformed one.
std::size_t update_archive_extent(std::span<const char> archive);

// Unpacks the archive below `target_directory` (absolute, ending with a separator). The archive
// is checked as by check_update_archive, and every directory of its entries, before anything
// is created; each file is decoded into a new file beside its destination and the new files
// replace their destinations only once every entry has decoded soundly. A fault of the archive
// therefore leaves the target untouched; a fault of the file system while the files are moved
// into place leaves those moved so far.
void unpack_update_archive(std::span<const char> archive, const std::string& target_directory);

} // namespace kolbrin::zip
