#include "support/platform.hpp"

namespace kolbrin::testing {

std::filesystem::path zip_corpus() {
    return host_path(KOLBRIN_SOURCE_DIR "/../shared/corpora/zip");
}

} // namespace kolbrin::testing
