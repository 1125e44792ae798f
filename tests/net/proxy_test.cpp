// Which proxy a request takes, from the settings users have.
#include "net/proxy.hpp"

#include <gtest/gtest.h>

namespace kolbrin::net {
namespace {

TEST(Proxy, UrlsAsTheEnvironmentHoldsThem) {
    const std::pair<const char*, std::optional<Proxy>> cases[] = {
        {"http://proxy.example:3128", Proxy{{"proxy.example", 3128}}},
        {"proxy.example:3128", Proxy{{"proxy.example", 3128}}},
        {"HTTP://proxy.example:3128/", Proxy{{"proxy.example", 3128}}},
        {"http://proxy.example", Proxy{{"proxy.example", 1080}}}, // curl's port for a proxy
        {"http://user:p%40ss@proxy.example:3128", Proxy{{"proxy.example", 3128}, "user", "p@ss"}},
        {"http://user@10.0.0.1:8080", Proxy{{"10.0.0.1", 8080}, "user", ""}},
        {"http://[::1]:3128", Proxy{{"::1", 3128}}},
        {"socks5://proxy.example:1080", std::nullopt},
        {"https://proxy.example:443", std::nullopt},
        {"http://", std::nullopt},
        {"http://proxy.example:99999", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, proxy] : cases)
        EXPECT_EQ(parse_proxy_url(text), proxy) << text;
    EXPECT_EQ(Proxy({{"proxy.example", 3128}, "user", "secret"}).text(), "http://proxy.example:3128");
}

TEST(Proxy, TheEnvironmentAsCurlReadsIt) {
    const Authority server{"updates.kolbrin.example", 80};
    const Route proxy = Proxy{{"proxy", 3128}};
    struct Case {
        const char* http_proxy;
        const char* no_proxy;
        const char* NO_PROXY;
        Route route;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, std::nullopt},
        {"", nullptr, nullptr, std::nullopt},
        {"http://proxy:3128", nullptr, nullptr, proxy},
        {"http://proxy:3128", "*", nullptr, std::nullopt},
        {"http://proxy:3128", "kolbrin.example", nullptr, std::nullopt},
        {"http://proxy:3128", ".kolbrin.example", nullptr, std::nullopt},
        {"http://proxy:3128", "other.example, UPDATES.KOLBRIN.EXAMPLE ", nullptr, std::nullopt},
        {"http://proxy:3128", "olbrin.example", nullptr, proxy}, // not a name ending in ".olbrin.example"
        {"http://proxy:3128", "example.org", nullptr, proxy},
        {"http://proxy:3128", nullptr, "kolbrin.example", std::nullopt},
        {"http://proxy:3128", "", "kolbrin.example", proxy}, // no_proxy, set, wins over NO_PROXY
    };
    for (const auto& c : cases)
        EXPECT_EQ(environment_route(server, c.http_proxy, c.no_proxy, c.NO_PROXY), c.route)
            << (c.http_proxy ? c.http_proxy : "(unset)") << " / " << (c.no_proxy ? c.no_proxy : "(unset)");
    // Addresses by address.
    EXPECT_FALSE(environment_route({"10.1.2.3", 80}, "proxy:3128", "10.1.2.3", nullptr));
    EXPECT_FALSE(environment_route({"::1", 8080}, "proxy:3128", "[::1]", nullptr));
    EXPECT_TRUE(environment_route({"10.1.2.4", 80}, "proxy:3128", "10.1.2.3", nullptr));
}

TEST(Proxy, WindowsProxyAndBypassLists) {
    const std::pair<const char*, Route> lists[] = {
        {"proxy:8080", Proxy{{"proxy", 8080}}},
        {"proxy", Proxy{{"proxy", 80}}},
        {"http=web:3128;https=secure:3129", Proxy{{"web", 3128}}},
        {"https=secure:3129;ftp=files:21", std::nullopt},
        {"socks=socks:1080;http=web:3128", Proxy{{"web", 3128}}},
        {"PROXY first:3128; PROXY second:3128", Proxy{{"first", 3128}}},
        {"SOCKS s:1080; PROXY p:3128", Proxy{{"p", 3128}}},
        {"DIRECT", std::nullopt},
        {"DIRECT; PROXY p:3128", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [list, route] : lists)
        EXPECT_EQ(route_from_proxy_list(list), route) << list;
    const std::pair<const char*, bool> bypasses[] = {
        {"<local>", false},
        {"*.kolbrin.example", true},
        {"updates.*", true},
        {"*.other.example;<local>", false},
        {"UPDATES.KOLBRIN.EXAMPLE", true},
        {"*", true},
        {"", false},
    };
    for (const auto& [list, names] : bypasses)
        EXPECT_EQ(bypass_list_names(list, {"updates.kolbrin.example", 80}), names) << list;
    EXPECT_TRUE(bypass_list_names("<local>", {"intranet", 80}));
}

} // namespace
} // namespace kolbrin::net
