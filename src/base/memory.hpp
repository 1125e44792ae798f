// Portable interface to reserving address space and committing it as a block grows
// (memory_posix.cpp, memory_win32.cpp), so that a large block grows in place, never copied.
#pragma once

#include <cstddef>

namespace kolbrin::base {

// Reserves address space for a block of up to `size` bytes, none of it usable yet; null when the
// system has none to give. Where the system can back a large block with large pages, it is asked
// to: a download of hundreds of megabytes then costs a few hundred page faults instead of tens
// of thousands.
void* reserve_memory(std::size_t size);
// Makes the first `size` bytes of a reservation of `reserved` bytes usable, zero-filled where
// they were not usable before; false when the system refuses.
bool commit_memory(void* reservation, std::size_t size, std::size_t reserved);
// Gives back a reservation of `reserved` bytes.
void release_memory(void* reservation, std::size_t reserved) noexcept;

} // namespace kolbrin::base
