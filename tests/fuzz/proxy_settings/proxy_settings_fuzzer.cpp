// libFuzzer target: the proxy settings users have are outside text. The first line is a proxy
// URL or a Windows proxy list, the second a no_proxy or bypass list, the third a server. Whatever
// they hold, a proxy that is taken has a server that reads back as itself, and nothing loops or
// grows without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/proxy.hpp"

namespace {

std::string_view next_line(std::string_view& input) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return line;
}

void check(const kolbrin::net::Route& route) {
    if (!route) return;
    const auto again = kolbrin::net::parse_authority(route->server.text());
    if (!again || *again != route->server || route->server.port == 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin::net;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string proxy(next_line(input));
    const std::string bypass(next_line(input));
    const auto server = parse_authority(next_line(input)).value_or(Authority{"updates.kolbrin.example", 80});
    check(parse_proxy_url(proxy));
    check(route_from_proxy_list(proxy));
    check(environment_route(server, proxy.c_str(), bypass.c_str(), nullptr));
    no_proxy_names(bypass, server);
    bypass_list_names(bypass, server);
    return 0;
}
