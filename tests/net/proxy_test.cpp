// Which proxy a request takes, from the settings users have.
#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kolbrin::net {
namespace {

// A proxy as the tables write it (a function, not braces: mingw's GCC warns falsely on those).
Proxy proxy_at(std::string host, std::uint16_t port, std::string user = "", std::string password = "",
               ProxyKind kind = ProxyKind::http) {
    Proxy p;
    p.server = {std::move(host), port};
    p.user = std::move(user);
    p.password = std::move(password);
    p.kind = kind;
    return p;
}

// An environment of the test's own: the variables named, every other one unset.
Environment environment_of(const std::map<std::string, const char*>& variables) {
    return [variables](const char* name) -> const char* {
        const auto it = variables.find(name);
        return it == variables.end() ? nullptr : it->second;
    };
}

// The failure message of a route, or "" where there is a route or none.
template <class F> std::string failure_of(F&& find) {
    try {
        find();
        return "";
    } catch (const base::Failure& f) {
        EXPECT_EQ(f.kind(), base::FailureKind::setting);
        return f.message();
    }
}

TEST(Proxy, UrlsAsTheEnvironmentHoldsThem) {
    using K = ProxyKind;
    const std::pair<const char*, std::optional<Proxy>> usable[] = {
        {"http://proxy.example:3128", proxy_at("proxy.example", 3128)},
        {"proxy.example:3128", proxy_at("proxy.example", 3128)},
        {"HTTP://proxy.example:3128/", proxy_at("proxy.example", 3128)},
        {"http://proxy.example", proxy_at("proxy.example", 1080)}, // curl's port for a proxy
        {"http://proxy.example:03128", proxy_at("proxy.example", 3128)},
        {"http://user:p%40ss@proxy.example:3128", proxy_at("proxy.example", 3128, "user", "p@ss")},
        {"http://user@10.0.0.1:8080", proxy_at("10.0.0.1", 8080, "user", "")},
        {"http://[::1]:3128", proxy_at("::1", 3128)},
        {"socks5://127.0.0.1:9050", proxy_at("127.0.0.1", 9050, "", "", K::socks5)},
        {"SOCKS5H://tor:9050", proxy_at("tor", 9050, "", "", K::socks5h)},
        {"socks5h://u:p@tor", proxy_at("tor", 1080, "u", "p", K::socks5h)},
    };
    for (const auto& [text, proxy] : usable) {
        const ParsedProxy parsed = parse_proxy_url(text);
        EXPECT_EQ(parsed.proxy, proxy) << text;
        EXPECT_EQ(parsed.fault, nullptr) << text;
    }
    // Each of these fails a request rather than letting it go around the proxy.
    const std::pair<const char*, const char*> unusable[] = {
        {"https://127.0.0.1:3128", fault_scheme},
        {"socks4://127.0.0.1:1080", fault_scheme},
        {"socks://127.0.0.1:1080", fault_scheme},
        {"ftp://127.0.0.1:21", fault_scheme},
        {"http://127.0.0.1:3128/proxy", fault_address},
        {"http://127.0.0.1:3128/proxy.pac", fault_address},
        {"http://127.0.0.1:3128?x", fault_address},
        {"http://127.0.0.1:3128#x", fault_address},
        {"http://127.0.0. 1:3128", fault_address},
        {" http://127.0.0.1:3128", fault_address},
        {"http://127.0.0.1:3128 ", fault_address},
        {"http://", fault_address},
        {"http://:3128", fault_address},
        {"http://u@x:p@127.0.0.1:3128", fault_address},
        {"http://[::1:3128", fault_address},
        {"http://[127.0.0.1]:3128", fault_address},
        {"http://pro%78y:3128", fault_address},
        {"http://127.0.0.1:99999", fault_port},
        {"http://127.0.0.1:65536", fault_port},
        {"http://127.0.0.1:0", fault_port},
        {"http://127.0.0.1:", fault_port},
        {"http://127.0.0.1:x", fault_port},
        {"http://127.0.0.1:+1", fault_port},
        {"http://127.0.0.1:3128:1", fault_port},
        {"http://[::1]:", fault_port},
    };
    for (const auto& [text, fault] : unusable) {
        const ParsedProxy parsed = parse_proxy_url(text);
        EXPECT_FALSE(parsed.proxy) << text;
        EXPECT_STREQ(parsed.fault, fault) << text;
    }
    EXPECT_EQ(proxy_at("proxy.example", 3128, "user", "secret").text(), "http://proxy.example:3128");
    EXPECT_EQ(proxy_at("::1", 80, "", "", ProxyKind::socks5h).text(), "socks5h://[::1]:80");
}

TEST(Proxy, AnUnusableSettingFailsNamingItWithoutItsCredentials) {
    struct Case {
        std::map<std::string, const char*> environment;
        std::string message;
    };
    const std::string prefix = "Die Proxy-Einstellung ";
    const Case cases[] = {
        {{{"http_proxy", "https://proxy:3128"}},
         prefix + "http_proxy='https://proxy:3128' ist nicht verwendbar: unbekanntes Schema"},
        {{{"http_proxy", "http://kolbrin:geheim@proxy:99999"}},
         prefix + "http_proxy='http://***@proxy:99999' ist nicht verwendbar: ungültiger Port"},
        {{{"http_proxy", "kolbrin:geheim@pro xy:3128"}},
         prefix + "http_proxy='***@pro xy:3128' ist nicht verwendbar: ungültige Adresse"},
        {{{"http_proxy", "http://a@b:geheim@proxy:3128"}},
         prefix + "http_proxy='http://***@***@proxy:3128' ist nicht verwendbar: ungültige Adresse"},
        {{{"http_proxy", "http://user:pa://ss@proxy:0"}},
         prefix + "http_proxy='http://***@proxy:0' ist nicht verwendbar: ungültige Adresse"},
        {{{"all_proxy", "socks4://proxy:1080"}},
         prefix + "all_proxy='socks4://proxy:1080' ist nicht verwendbar: unbekanntes Schema"},
        {{{"ALL_PROXY", "http://proxy:3128/\n"}},
         prefix + "ALL_PROXY='http://proxy:3128/?' ist nicht verwendbar: ungültige Adresse"},
        // The first variable set decides; a later one does not stand in for it.
        {{{"http_proxy", "http://proxy:0"}, {"all_proxy", "http://proxy:3128"}},
         prefix + "http_proxy='http://proxy:0' ist nicht verwendbar: ungültiger Port"},
        // A server no_proxy names goes directly, whatever the proxy variable holds, as with curl.
        {{{"http_proxy", "https://proxy:3128"}, {"no_proxy", "kolbrin.example"}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] {
                      return environment_route({"updates.kolbrin.example"}, environment_of(c.environment));
                  }),
                  c.message)
            << c.message;
}

// curl 7.88.1 (Debian 12) asked about each case once, with http_proxy naming a closed port on
// 127.0.0.1 and `curl -v` showing whether it tried the proxy or the server itself.
TEST(Proxy, TheEnvironmentAsCurlReadsIt) {
    struct Case {
        const char* host;
        std::map<std::string, const char*> environment;
        bool curl_took_the_proxy;
        Scheme scheme = Scheme::http;
    };
    constexpr const char* P = "http://127.0.0.1:9";
    constexpr const char* H = "updates.kolbrin.example";
    constexpr Scheme S = Scheme::https;
    const Case cases[] = {
        // For an https server: https_proxy in either case, never http_proxy.
        {H, {{"https_proxy", P}}, true, S},
        {H, {{"HTTPS_PROXY", P}}, true, S},
        {H, {{"http_proxy", P}}, false, S},
        {H, {{"all_proxy", P}}, true, S},
        {H, {{"https_proxy", ""}, {"ALL_PROXY", P}}, true, S},
        {H, {{"https_proxy", P}, {"no_proxy", "kolbrin.example"}}, false, S},
        {H, {{"https_proxy", P}}, false},
        // Which variables name the proxy.
        {H, {{"http_proxy", P}}, true},
        {H, {{"HTTP_PROXY", P}}, false},
        {H, {{"all_proxy", P}}, true},
        {H, {{"ALL_PROXY", P}}, true},
        {H, {{"http_proxy", ""}, {"all_proxy", P}}, true},
        {H, {{"all_proxy", ""}, {"ALL_PROXY", P}}, true},
        {H, {{"HTTP_PROXY", P}, {"ALL_PROXY", P}}, true},
        // Which no_proxy lists name the server.
        {H, {{"http_proxy", P}, {"no_proxy", "*"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", " * "}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "*,other"}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "other, *"}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "kolbrin.example"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", ".kolbrin.example"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", "*.kolbrin.example"}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "olbrin.example"}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "KOLBRIN.EXAMPLE"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", "example"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", ".updates.kolbrin.example"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", "..kolbrin.example"}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "kolbrin.example."}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", "updates.kolbrin.example.."}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "."}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "updates.kolbrin.example:80"}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "other.example, updates.kolbrin.example"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", "other.example updates.kolbrin.example"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", "other.example\tupdates.kolbrin.example"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", "other.example,,updates.kolbrin.example"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", "other.example;updates.kolbrin.example"}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", ","}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "  "}}, true},
        {"UPDATES.Kolbrin.EXAMPLE", {{"http_proxy", P}, {"no_proxy", "kolbrin.example"}}, false},
        {"kolbrin.example", {{"http_proxy", P}, {"no_proxy", "updates.kolbrin.example"}}, true},
        // no_proxy before NO_PROXY; an empty one counts as unset.
        {H, {{"http_proxy", P}, {"no_proxy", ""}, {"NO_PROXY", "kolbrin.example"}}, false},
        {H, {{"http_proxy", P}, {"NO_PROXY", "kolbrin.example"}}, false},
        {H, {{"http_proxy", P}, {"no_proxy", "other"}, {"NO_PROXY", "kolbrin.example"}}, true},
        {H, {{"http_proxy", P}, {"no_proxy", "*"}, {"NO_PROXY", "other"}}, false},
        // A trailing dot on either side.
        {"localhost.", {{"http_proxy", P}, {"no_proxy", "localhost"}}, false},
        {"localhost", {{"http_proxy", P}, {"no_proxy", "localhost."}}, false},
        {"localhost.", {{"http_proxy", P}, {"no_proxy", "localhost."}}, false},
        {"localhost", {{"http_proxy", P}}, true},
        {"127.0.0.1.", {{"http_proxy", P}, {"no_proxy", "127.0.0.1"}}, false},
        // IPv4 addresses: the same address, CIDR ranges, never a suffix.
        {"127.0.0.1", {{"http_proxy", P}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1"}}, false},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1 "}}, false},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.0/8"}}, false},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1/32"}}, false},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.2/32"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.2/31"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.2/30"}}, false},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.255.255.255/8"}}, false},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "10.0.0.0/8"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "1.2.3.4/0"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1/33"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1/x"}}, false},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1/8/9"}}, false},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.0/ 8"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "other 127.0.0.0/8"}}, false},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "0.1"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", ".0.0.1"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.1"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.000.000.001"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "[127.0.0.1]"}}, true},
        {"127.0.0.1", {{"http_proxy", P}, {"no_proxy", "localhost"}}, true},
        {"10.1.2.3", {{"http_proxy", P}, {"no_proxy", "10.0.0.0/8"}}, false},
        {"10.1.2.3", {{"http_proxy", P}, {"no_proxy", "10.1.2.3 , 11.0.0.0/8"}}, false},
        // Numeric IPv4 hosts in the forms the resolver reads, as curl writes them first.
        {"127.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1"}}, false},
        {"127.1", {{"http_proxy", P}, {"no_proxy", "127.1"}}, true},
        {"127.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1"}}, false},
        {"0x7f.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1"}}, false},
        {"0177.0.0.1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1"}}, false},
        {"2130706433", {{"http_proxy", P}, {"no_proxy", "127.0.0.0/8"}}, false},
        {"127.65536", {{"http_proxy", P}, {"no_proxy", "127.1.0.0"}}, false},
        {"08.0.0.1", {{"http_proxy", P}, {"no_proxy", "8.0.0.1"}}, true},
        {"08.0.0.1", {{"http_proxy", P}, {"no_proxy", "08.0.0.1"}}, false},
        {"256.0.0.1", {{"http_proxy", P}, {"no_proxy", "256.0.0.1"}}, false},
        // IPv6 addresses: the same text once curl has shortened it, no brackets, no ranges.
        {"::1", {{"http_proxy", P}}, true},
        {"::1", {{"http_proxy", P}, {"no_proxy", "::1"}}, false},
        {"::1", {{"http_proxy", P}, {"no_proxy", "[::1]"}}, true},
        {"::1", {{"http_proxy", P}, {"no_proxy", "0:0:0:0:0:0:0:1"}}, true},
        {"::1", {{"http_proxy", P}, {"no_proxy", "::1/128"}}, true},
        {"::1", {{"http_proxy", P}, {"no_proxy", "::/64"}}, true},
        {"::1", {{"http_proxy", P}, {"no_proxy", ":1"}}, true},
        {"::1", {{"http_proxy", P}, {"no_proxy", "127.0.0.1"}}, true},
        {"0:0:0:0:0:0:0:1", {{"http_proxy", P}, {"no_proxy", "::1"}}, false},
        {"0:0:0:0:0:0:0:1", {{"http_proxy", P}, {"no_proxy", "0:0:0:0:0:0:0:1"}}, true},
        {"2001:DB8:0::1", {{"http_proxy", P}, {"no_proxy", "2001:db8::1"}}, false},
        {"2001:db8::1", {{"http_proxy", P}, {"no_proxy", "2001:DB8::1"}}, false},
        {"2001:db8::1", {{"http_proxy", P}, {"no_proxy", "2001:db8::/32"}}, true},
        {"2001:db8::1", {{"http_proxy", P}, {"no_proxy", "db8::1"}}, true},
        {"1:0:0:2:0:0:0:3", {{"http_proxy", P}, {"no_proxy", "1:0:0:2::3"}}, false},
        {"1:0:0:0:2:0:0:3", {{"http_proxy", P}, {"no_proxy", "1::2:0:0:3"}}, false},
        {"1:0:2:3:4:5:6:7", {{"http_proxy", P}, {"no_proxy", "1::2:3:4:5:6:7"}}, true},
        {"1:0:2:3:4:5:6:7", {{"http_proxy", P}, {"no_proxy", "1:0:2:3:4:5:6:7"}}, false},
        {"::ffff:127.0.0.1", {{"http_proxy", P}, {"no_proxy", "::ffff:127.0.0.1"}}, false},
        {"::ffff:127.0.0.1", {{"http_proxy", P}, {"no_proxy", "::ffff:7f00:1"}}, true},
        {"::ffff:7f00:1", {{"http_proxy", P}, {"no_proxy", "::ffff:127.0.0.1"}}, true},
    };
    for (const auto& c : cases) {
        const Route route = environment_route({c.host, 8, c.scheme}, environment_of(c.environment));
        std::string described;
        for (const auto& [name, value] : c.environment)
            described += name + "='" + value + "' ";
        EXPECT_EQ(route.has_value(), c.curl_took_the_proxy) << c.host << ": " << described;
        if (route) {
            EXPECT_EQ(*route, (proxy_at("127.0.0.1", 9))) << c.host << ": " << described;
        }
    }
}

TEST(Proxy, WindowsProxyAndBypassLists) {
    using K = ProxyKind;
    const std::pair<const char*, Route> lists[] = {
        {"proxy:8080", proxy_at("proxy", 8080)},
        {"proxy", proxy_at("proxy", 80)},
        {"http://proxy:8080", proxy_at("proxy", 8080)},
        {"http=web:3128;https=secure:3129", proxy_at("web", 3128)},
        {"http=web:3128 https=secure:3129", proxy_at("web", 3128)},
        {"https=secure:3129;ftp=files:21", std::nullopt},
        {"socks=socks:1080;http=web:3128", proxy_at("web", 3128)},
        // A proxy script's lists: the first entry the updater speaks.
        {"PROXY first:3128; PROXY second:3128", proxy_at("first", 3128)},
        {"HTTP p", proxy_at("p", 80)},
        {"SOCKS5 s:1080; PROXY p:3128", proxy_at("s", 1080, "", "", K::socks5h)},
        {"SOCKS s:1080; PROXY p:3128", proxy_at("p", 3128)},
        {"DIRECT", std::nullopt},
        {"DIRECT; PROXY p:3128", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [list, route] : lists)
        EXPECT_EQ(route_from_proxy_list(list, "ProxyServer"), route) << list;
    // For an https server its own entry, else the one for every scheme (never the http entry).
    const std::pair<const char*, Route> for_https[] = {
        {"http=web:3128;https=secure:3129", proxy_at("secure", 3129)},
        {"http=web:3128", std::nullopt},
        {"proxy:8080", proxy_at("proxy", 8080)},
        {"PROXY p:3128", proxy_at("p", 3128)},
    };
    for (const auto& [list, route] : for_https)
        EXPECT_EQ(route_from_proxy_list(list, "ProxyServer", Scheme::https), route) << list;
    // What would carry the request over a proxy the updater does not speak, or around one it
    // cannot use, fails.
    const std::string prefix = "Die Proxy-Einstellung ";
    const std::pair<const char*, std::string> refused[] = {
        {"socks=socks:1080",
         prefix + "ProxyServer='socks=socks:1080' ist nicht verwendbar: unbekanntes Schema"},
        {"https=s:1;socks=socks:1080",
         prefix + "ProxyServer='https=s:1;socks=socks:1080' ist nicht verwendbar: unbekanntes Schema"},
        {"SOCKS s:1080; DIRECT",
         prefix + "ProxyServer='SOCKS s:1080; DIRECT' ist nicht verwendbar: unbekanntes Schema"},
        {"SOCKS4 s:1080", prefix + "ProxyServer='SOCKS4 s:1080' ist nicht verwendbar: unbekanntes Schema"},
        {"HTTPS s:443", prefix + "ProxyServer='HTTPS s:443' ist nicht verwendbar: unbekanntes Schema"},
        {"http=web:99999", prefix + "ProxyServer='http=web:99999' ist nicht verwendbar: ungültiger Port"},
        {"PROXY socks5://s:1080",
         prefix + "ProxyServer='PROXY socks5://s:1080' ist nicht verwendbar: unbekanntes Schema"},
        {"PROXY u:pw@p:3128/x",
         prefix + "ProxyServer='PROXY ***@p:3128/x' ist nicht verwendbar: ungültige Adresse"},
    };
    for (const auto& [list, message] : refused)
        EXPECT_EQ(failure_of([&] { return route_from_proxy_list(list, "ProxyServer"); }), message) << list;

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
