/*
 * Tells tests whether they run in CI and where the shared zip corpus lies, using host_path.
 */
#include "support/platform.hpp"

#include <cstdlib>

namespace kolbrin::test_support {

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

std::filesystem::path zip_corpus() {
    return host_path(KOLBRIN_SOURCE_DIR "/../shared/corpora/zip");
}

} // namespace kolbrin::test_support
