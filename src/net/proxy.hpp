// Portable code only: which HTTP proxy a request goes through, from the settings users have: the
// environment as curl reads it (Linux), the proxy lists and bypass lists of Windows' Internet
// settings (proxy_settings_win32.cpp reads them). Parsers of outside text: each has a fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace kolbrin::net {

struct Proxy {
    Authority server;
    // From the proxy URL, percent-decoded; sent as Proxy-Authorization: Basic, never logged.
    std::string user;
    std::string password;

    bool operator==(const Proxy&) const = default;
    bool has_credentials() const { return !user.empty() || !password.empty(); }
    // As the log names it: without the credentials.
    std::string text() const { return "http://" + server.text(); }
};

// Where a request goes: directly, or through a proxy.
using Route = std::optional<Proxy>;

// The port of a proxy URL that names none, as curl takes it.
inline constexpr std::uint16_t default_proxy_port = 1080;

// A proxy URL as http_proxy holds it: [http://][user[:password]@]host[:port][/]. nullopt for
// anything else, another scheme among it (a SOCKS proxy is not one this client speaks).
std::optional<Proxy> parse_proxy_url(std::string_view text, std::uint16_t default_port = default_proxy_port);

// Whether a no_proxy list as curl reads it names `server`: entries separated by commas (blanks
// around them ignored), "*" for every host, a host name that matches the host itself or any name
// ending in "." and it (a leading "." on the entry changes nothing), an IP address matching the
// same address (an IPv6 one with or without brackets). Names compare without regard to case.
bool no_proxy_names(std::string_view list, const Authority& server);

// The route curl would take for `server` from its environment: `http_proxy` (the lower-case
// variable only: a web server's CGI environment can set HTTP_PROXY from a request's header) unless
// `no_proxy` (or, where that is unset, `NO_PROXY`) names the server. Null for unset variables.
Route environment_route(const Authority& server, const char* http_proxy, const char* no_proxy,
                        const char* NO_PROXY);

// The HTTP proxy of a Windows proxy list, of the forms the Internet settings and a proxy script
// give: "host:port", "http=host:port;https=other:port" (the http entry), "PROXY a:1; SOCKS b:2;
// DIRECT" (the first PROXY entry, unless DIRECT comes first). SOCKS entries are skipped; "DIRECT",
// or a list without an HTTP proxy, is nullopt: direct.
Route route_from_proxy_list(std::string_view list);

// Whether a Windows bypass list names `server`: entries separated by ";" (or blanks), "<local>"
// for a host name without a dot, "*" wildcards anywhere in a host pattern, compared without
// regard to case.
bool bypass_list_names(std::string_view list, const Authority& server);

} // namespace kolbrin::net
