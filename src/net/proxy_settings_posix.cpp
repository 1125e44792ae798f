// POSIX only: the proxy is the environment's, as curl reads it.
#include <cstdlib>

#include "net/proxy_settings.hpp"

namespace kolbrin::net {

Route system_route(const Url& url, const Tick&) {
    return environment_route(url.server, [](const char* name) { return std::getenv(name); });
}

} // namespace kolbrin::net
