// Portable interface to the platform's memory hints (memory_posix.cpp, memory_win32.cpp).
#pragma once

#include <cstddef>

namespace kolbrin::base {

// Tells the system that [data, data + size) is a large block about to be filled front to back,
// so that it can back it with large pages: a download of hundreds of megabytes then costs a few
// hundred page faults instead of tens of thousands.
void advise_large_block(void* data, std::size_t size);

} // namespace kolbrin::base
