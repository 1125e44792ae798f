// Portable code only: which proxy a request goes through, from the settings users have: the
// environment as curl 7.88 reads it (Linux), the proxy lists and bypass lists of Windows' Internet
// settings and of proxy scripts (proxy_settings_win32.cpp reads them). A setting that names a
// proxy the updater cannot use fails the request: a user who set a proxy is never routed around
// it. Parsers of outside text: each has a fuzz target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "net/url.hpp"

namespace kolbrin::net {

// How the updater speaks to a proxy: HTTP (the whole URL on the request line), or a SOCKS5 tunnel
// (RFC 1928) to the origin, whose name the updater resolves itself (socks5) or leaves to the
// proxy (socks5h).
enum class ProxyKind { http, socks5, socks5h };

struct Proxy {
    Authority server;
    // From the proxy URL, percent-decoded; sent as Proxy-Authorization: Basic, or in the SOCKS5
    // user/password exchange (RFC 1929); never logged.
    std::string user;
    std::string password;
    ProxyKind kind = ProxyKind::http;

    bool operator==(const Proxy&) const = default;
    bool has_credentials() const { return !user.empty() || !password.empty(); }
    // A tunnel carries the request as a direct one would go.
    bool is_tunnel() const { return kind != ProxyKind::http; }
    // As the log names it: the scheme and the server, without the credentials.
    std::string text() const;
};

// Where a request goes: directly, or through a proxy.
using Route = std::optional<Proxy>;

// The port of a proxy URL that names none, as curl takes it.
inline constexpr std::uint16_t default_proxy_port = 1080;

// Why a proxy setting cannot be used, as its message says.
inline constexpr const char* fault_scheme = "unbekanntes Schema";
inline constexpr const char* fault_address = "ungültige Adresse";
inline constexpr const char* fault_port = "ungültiger Port";

// A proxy URL as http_proxy holds it: [scheme://][user[:password]@]host[:port][/], the scheme
// one of http, socks5, socks5h (none: http), in any case. Else the fault: another scheme, a host
// that is no host name or address (blanks, "?", "#", a path), a port that is no number from 1 to
// 65535.
struct ParsedProxy {
    std::optional<Proxy> proxy;
    const char* fault = nullptr; // set when proxy is not
};
ParsedProxy parse_proxy_url(std::string_view text, std::uint16_t default_port = default_proxy_port);

// The failure of a request whose proxy setting cannot be used: "Die Proxy-Einstellung
// <setting>='<value>' ist nicht verwendbar: <fault>", the value's credentials shown as "***".
base::Failure proxy_setting_failure(std::string_view setting, std::string_view value, const char* fault);

// `value` with every credential (whatever stands before an "@", back to the scheme or a list's
// separator) as "***", and control characters as "?": fit for a message and the log.
std::string without_credentials(std::string_view value);

// Whether a no_proxy list names `server` as curl 7.88 decides it: "*" alone for every host;
// otherwise entries separated by commas and/or blanks; a host name matches an entry that is the
// name or a domain it ends in (one leading and one trailing "." of each ignored, case ignored);
// an IPv4 address (numeric forms written as curl writes them) matches an address or a CIDR
// range ("10.0.0.0/8"); an IPv6 address matches the same text (after curl's shortening).
bool no_proxy_names(std::string_view list, const Authority& server);

// Reads one variable of the environment; null where it is unset.
using Environment = std::function<const char*(const char* name)>;

// The route curl would take for `server` from its environment: none where `no_proxy` (or, where
// that is unset or empty, `NO_PROXY`) names the server; else for an http server the proxy of
// `http_proxy` (the lower-case variable only: a web server's CGI environment can set HTTP_PROXY
// from a request's header), for an https server that of `https_proxy`, then `HTTPS_PROXY`; where
// those are unset or empty, `all_proxy`, then `ALL_PROXY`. Throws the setting's failure (kind
// setting) for a proxy it names that cannot be used.
Route environment_route(const Authority& server, const Environment& environment);

// The route a Windows proxy list gives a request to a server of `scheme`. A proxy script's list
// ("PROXY a:1; SOCKS5 b:2; DIRECT"): its first entry the updater can speak (PROXY or HTTP,
// SOCKS5), or DIRECT, but never DIRECT after an entry it cannot speak (SOCKS, SOCKS4, HTTPS):
// that fails. The Internet settings' list: "host:port" for every scheme, or
// "http=host:port;https=...;socks=..." whose entry for the scheme, else the entry for every
// scheme, is taken; where only a socks entry (SOCKS4, not spoken) would carry the request, it
// fails. Nothing that names a proxy: direct. `setting` names the list in the failure.
Route route_from_proxy_list(std::string_view list, std::string_view setting, Scheme scheme = Scheme::http);

// Whether a Windows bypass list names `server`: entries separated by ";" (or blanks), "<local>"
// for a host name without a dot, "*" wildcards anywhere in a host pattern, compared without
// regard to case.
bool bypass_list_names(std::string_view list, const Authority& server);

} // namespace kolbrin::net
