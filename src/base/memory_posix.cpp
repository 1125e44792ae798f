// POSIX only: reservations are anonymous mappings without access, opened as they fill.
#include "base/memory.hpp"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace kolbrin::base {
namespace {

// A reservation starts on this boundary and spans whole multiples of it, so that the system can
// back it with transparent huge pages from its first byte.
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t step) {
    return (n + step - 1) / step * step;
}

std::size_t page_size() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

} // namespace

void* reserve_memory(std::size_t size) {
    if (size == 0 || size > SIZE_MAX / 2) return nullptr;
    const std::size_t length = round_up(size, huge_page);
    // A huge page more, from which the aligned part is cut; the rest is given back at once.
    const std::size_t span = length + huge_page;
    void* mapped = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (start + span > aligned + length)
        ::munmap(reinterpret_cast<void*>(aligned + length), start + span - aligned - length);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE); // only a hint
#endif
    return reinterpret_cast<void*>(aligned);
}

bool commit_memory(void* reservation, std::size_t size, std::size_t reserved) {
    const std::size_t length = std::min(round_up(size, page_size()), round_up(reserved, huge_page));
    return ::mprotect(reservation, length, PROT_READ | PROT_WRITE) == 0;
}

void release_memory(void* reservation, std::size_t reserved) noexcept {
    ::munmap(reservation, round_up(reserved, huge_page));
}

} // namespace kolbrin::base
