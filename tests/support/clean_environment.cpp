// The proxy settings of whoever runs the tests never change a result: the variables are cleared
// before any test runs (and so for every program a test starts). The tests that want a proxy set
// their own.
#include <initializer_list>

#include "support/platform.hpp"

namespace kolbrin::test_support {
namespace {

struct CleanEnvironment {
    CleanEnvironment() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unset_environment(name);
    }
} clean_environment;

} // namespace
} // namespace kolbrin::test_support
