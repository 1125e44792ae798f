#include "support/platform.hpp"

namespace kolbrin::test_support {

std::filesystem::path zip_corpus() {
    return host_path(KOLBRIN_SOURCE_DIR "/../shared/corpora/zip");
}

} // namespace kolbrin::test_support
