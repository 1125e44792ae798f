// Win32 only: large pages need a privilege ordinary users lack, so there is nothing to advise.
#include "base/memory.hpp"

namespace kolbrin::base {

void advise_large_block(void*, std::size_t) {}

} // namespace kolbrin::base
