// libFuzzer target: the proxy settings users have are outside text. The first line is a proxy
// URL or a Windows proxy list, the second a no_proxy or bypass list, the third a server. Whatever
// they hold, a proxy that is taken has a server that reads back as itself, and nothing loops or
// grows without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/failure.hpp"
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

// A setting that cannot be used fails with a message that shows no credential where it stood.
template <class F> void check_route(F&& find, std::string_view secret) {
    try {
        check(find());
    } catch (const kolbrin::base::Failure& failure) {
        if (failure.kind() != kolbrin::base::FailureKind::setting) std::abort();
        if (!secret.empty() && failure.message().find(std::string(secret) + "@") != std::string::npos)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin::net;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string proxy(next_line(input));
    const std::string bypass(next_line(input));
    const auto server = parse_authority(next_line(input)).value_or(Authority{"updates.kolbrin.example", 80});
    check(parse_proxy_url(proxy).proxy);
    // The password of a proxy URL of the plain form ("scheme://user:password@host"), which no
    // message may show; one holding a list's separators is no password of one URL, and one of
    // stars would be found in the stars that replace it.
    std::string_view secret;
    if (const auto at = proxy.find('@');
        at != std::string::npos && proxy.find('@', at + 1) == std::string::npos) {
        const std::string_view credentials = std::string_view(proxy).substr(0, at);
        const auto colon = credentials.rfind(':');
        if (colon != std::string_view::npos && credentials.find("://") != colon)
            secret = credentials.substr(colon + 1);
        if (secret.find_first_of("; =\t*") != std::string_view::npos) secret = {};
    }
    check_route([&] { return route_from_proxy_list(proxy, "ProxyServer"); }, secret);
    check_route(
        [&] {
            return environment_route(server, [&](const char* name) -> const char* {
                if (std::string_view(name) == "http_proxy") return proxy.c_str();
                if (std::string_view(name) == "no_proxy") return bypass.c_str();
                return nullptr;
            });
        },
        secret);
    no_proxy_names(bypass, server);
    bypass_list_names(bypass, server);
    return 0;
}
