// POSIX only.
#include "support/platform.hpp"

namespace kolbrin::testing {

bool running_under_wine() { return false; }

} // namespace kolbrin::testing
