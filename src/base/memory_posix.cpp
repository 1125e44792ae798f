// POSIX only.
#include "base/memory.hpp"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace kolbrin::base {

void advise_large_block(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // only a hint
#else
    (void)data;
    (void)size;
#endif
}

} // namespace kolbrin::base
