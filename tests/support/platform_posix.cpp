// POSIX only.
#include "support/platform.hpp"

namespace kolbrin::test_support {

bool running_under_wine() {
    return false;
}

} // namespace kolbrin::test_support

namespace kolbrin::test_support {

std::filesystem::path host_path(const std::string& posix_path) {
    return posix_path;
}

} // namespace kolbrin::test_support
