// Portable code only: the parts of an http URL, parsed once where they come in and handed on as
// parts, never joined into text and taken apart again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolbrin::net {

// How a server is spoken to: HTTP on a plain connection, or inside TLS.
enum class Scheme { http, https };

inline constexpr std::uint16_t default_port(Scheme scheme) {
    return scheme == Scheme::https ? 443 : 80;
}

// Where a server listens, and how it is spoken to (a proxy's is always http: the scheme of the
// server behind it decides).
struct Authority {
    std::string host; // a host name, an IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 80;
    Scheme scheme = Scheme::http;

    bool operator==(const Authority&) const = default;
    bool is_ipv6_literal() const { return host.find(':') != std::string::npos; }
    bool is_https() const { return scheme == Scheme::https; }
    // As a Host header and a URL write it: an IPv6 address in brackets, ":" and the port where it
    // is not the scheme's default.
    std::string text() const;
    // The URL of the server's root, without the trailing "/": "https://" and text().
    std::string origin() const;
    // The host (an IPv6 address in brackets), ":" and the port, whatever it is.
    std::string host_and_port() const;
};

// The grammar of an authority: a host name or IPv4 address (letters, digits, "-", "." and "_"),
// or an IPv6 address in brackets, optionally followed by ":" and a port from 1 to 65535 (else
// `scheme`'s default). nullopt for anything else: an empty name, "host:", a port out of range, a
// malformed address.
std::optional<Authority> parse_authority(std::string_view text, Scheme scheme = Scheme::http);

// The grammar of the update server's setting: an authority, optionally after "http://" or
// "https://" (the scheme in any case); without one, plain HTTP.
std::optional<Authority> parse_server_setting(std::string_view text);

// Whether `text` is an IPv4 address as inet_pton reads it: four decimal numbers up to 255
// without leading zeros, separated by points.
bool is_ipv4_address(std::string_view text);

// Whether `text` is an IPv6 address in the text form of RFC 4291 (2.2), without a zone.
bool is_ipv6_address(std::string_view text);

// The 16 bytes of an IPv6 address for which is_ipv6_address holds, in network order.
std::array<std::uint8_t, 16> ipv6_address_bytes(std::string_view text);

// A request's address: the server, and the target that goes on the request line as it stands.
struct Url {
    Authority server;
    std::string target;
};

// `text` as one segment of a request path: every byte that may not stand there as it is (blanks,
// control characters, "%", "#", "?", "/", bytes beyond ASCII and the like) as "%" and two
// upper-case hexadecimal digits; letters, digits and "-._~!$&'()*+,;=:@" stay.
std::string percent_encode_segment(std::string_view text);

} // namespace kolbrin::net
