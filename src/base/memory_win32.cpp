// Win32 only: reservations are VirtualAlloc's, committed as they fill. Large pages need a
// privilege ordinary users lack, so none are asked for.
#include "base/memory.hpp"

#include <windows.h>

namespace kolbrin::base {

void* reserve_memory(std::size_t size) {
    if (size == 0) return nullptr;
    return ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
}

bool commit_memory(void* reservation, std::size_t size, std::size_t reserved) {
    if (size > reserved) return false;
    return ::VirtualAlloc(reservation, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void release_memory(void* reservation, std::size_t) noexcept {
    ::VirtualFree(reservation, 0, MEM_RELEASE);
}

} // namespace kolbrin::base
