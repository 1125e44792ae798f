// POSIX only.
#include "support/platform.hpp"

namespace kolbrin::testing {

bool running_under_wine() {
    return false;
}

} // namespace kolbrin::testing

namespace kolbrin::testing {

std::filesystem::path host_path(const std::string& posix_path) {
    return posix_path;
}

} // namespace kolbrin::testing
