// POSIX only: the proxy is the environment's, as curl reads it.
#include <cstdlib>

#include "net/proxy_settings.hpp"

namespace kolbrin::net {

Route system_route(const Authority& server, const Tick&) {
    return environment_route(server, std::getenv("http_proxy"), std::getenv("no_proxy"),
                             std::getenv("NO_PROXY"));
}

} // namespace kolbrin::net
