// Portable code only: the parts of an http URL, parsed once where they come in and handed on as
// parts, never joined into text and taken apart again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolbrin::net {

// Where a server listens.
struct Authority {
    std::string host; // a host name, an IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 80;

    bool operator==(const Authority&) const = default;
    bool is_ipv6_literal() const { return host.find(':') != std::string::npos; }
    // As a Host header and a URL write it: an IPv6 address in brackets, ":" and the port where it
    // is not 80.
    std::string text() const;
    // The host (an IPv6 address in brackets), ":" and the port, whatever it is.
    std::string host_and_port() const;
};

// The grammar of a server setting: a host name or IPv4 address (letters, digits, "-", "." and
// "_"), or an IPv6 address in brackets, optionally followed by ":" and a port from 1 to 65535.
// nullopt for anything else: an empty name, "host:", a port out of range, a malformed address.
std::optional<Authority> parse_authority(std::string_view text);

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
