// Portable code only.
#include "net/url.hpp"

#include <algorithm>

#include "base/numbers.hpp"
#include "base/text.hpp"

namespace kolbrin::net {
namespace {

// Takes the text of server addresses apart, writes it back, and escapes text for a request path. A
// server setting loses its scheme first and then goes through the authority parser, which passes a
// bracketed host to the IPv6 check; a part that breaks the grammar gives nullopt. The conversion
// of an IPv6 address to bytes checks nothing itself and relies on that check having passed. The
// functions share no state.
bool is_hex_digit(char c) {
    return base::is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_host_name_character(char c) {
    return base::is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_';
}

// Four decimal numbers up to 255, separated by points, as the last part of an IPv6 address.
bool is_dotted_quad(std::string_view text) {
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && base::is_digit(text[digits])) {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            // Stopping at the fourth digit keeps the value at 999 or less, so it cannot overflow
            // however long the text is.
            if (++digits > 3) return false;
        }
        // "0" alone passes, "01" does not; an empty part, as in "1..2", has no digits and fails
        // too.
        if (digits == 0 || value > 255 || (digits > 1 && text[0] == '0')) return false;
        ++parts;
        text.remove_prefix(digits);
        if (text.empty()) return parts == 4;
        // Refuses a point after the fourth number, so "1.2.3.4." and "1.2.3.4.5" both end here.
        if (text[0] != '.' || parts == 4) return false;
        text.remove_prefix(1);
    }
}

} // namespace

// Built by appending: mingw's GCC warns falsely on a literal + string.
std::string Authority::host_and_port() const {
    std::string out;
    // Without the brackets the colon before the port would read as one more of the address: "::1"
    // with port 80 becomes "[::1]:80".
    if (is_ipv6_literal()) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

std::string Authority::text() const {
    std::string out = host_and_port();
    // Cuts the colon and the port's digits off the end again: "example:80" has 10 characters, less
    // 1 and 2 leaves "example".
    if (port == default_port(scheme)) out.resize(out.size() - 1 - std::to_string(port).size());
    return out;
}

std::string Authority::origin() const {
    std::string out = is_https() ? "https://" : "http://";
    out += text();
    return out;
}

bool is_ipv4_address(std::string_view text) {
    return is_dotted_quad(text);
}

bool is_ipv6_address(std::string_view text) {
    // Groups of one to four hexadecimal digits separated by ":", one "::" at most standing for
    // one or more groups of zeros, the last two groups possibly written as an IPv4 address.
    int groups = 0;
    bool elided = false;
    // A leading "::" is taken off before the loop, which would refuse the empty group in front of
    // it.
    if (text.starts_with("::")) {
        elided = true;
        text.remove_prefix(2);
        if (text.empty()) return true;
    } else if (text.starts_with(":")) {
        return false;
    }
    while (true) {
        const std::size_t colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        // Only the last group may be an IPv4 address, and it fills 32 bits, so it counts as two
        // groups.
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            if (!is_dotted_quad(group)) return false;
            groups += 2;
            break;
        }
        // A group is empty after a single trailing colon, as in "1:", or at a third colon in a
        // row.
        if (group.empty() || group.size() > 4) return false;
        for (char c : group)
            if (!is_hex_digit(c)) return false;
        ++groups;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
        if (text.starts_with(":")) {
            if (elided) return false;
            elided = true;
            text.remove_prefix(1);
            // "1::" ends here; another pass would refuse the empty rest.
            if (text.empty()) break;
        }
    }
    // "::" stands for at least one group, so "1:2:3:4:5:6:7::" passes with 7, while eight written
    // groups beside a "::" fail.
    return elided ? groups < 8 : groups == 8;
}

// Groups before the "::" are gathered in `head`, those after it in `tail`, and the gap between
// them stays zero. The text must have passed is_ipv6_address: the array bounds and the unchecked
// results of the number parsers depend on it.
std::array<std::uint8_t, 16> ipv6_address_bytes(std::string_view text) {
    std::array<std::uint16_t, 8> head{}, tail{};
    std::size_t heads = 0, tails = 0;
    bool elided = false;
    std::array<std::uint8_t, 4> quad{};
    bool has_quad = false;
    std::size_t i = 0;
    if (text.starts_with("::")) {
        elided = true;
        i = 2;
    }
    while (i < text.size()) {
        const std::size_t end = std::min(text.find(':', i), text.size());
        const std::string_view group = text.substr(i, end - i);
        if (group.find('.') != std::string_view::npos) {
            const auto parts = base::split(group, '.');
            for (std::size_t k = 0; k < 4; ++k)
                quad[k] =
                    static_cast<std::uint8_t>(*base::parse_decimal(parts[k], base::LeadingZeros::allowed));
            has_quad = true;
        } else {
            const auto value = static_cast<std::uint16_t>(*base::parse_hex(group));
            (elided ? tail[tails++] : head[heads++]) = value;
        }
        i = end + 1;
        if (end + 1 < text.size() && text[end + 1] == ':') {
            elided = true;
            ++i;
        }
    }
    std::array<std::uint16_t, 8> words{};
    const std::size_t quad_words = has_quad ? 2 : 0;
    for (std::size_t k = 0; k < heads; ++k)
        words[k] = head[k];
    for (std::size_t k = 0; k < tails; ++k)
        words[8 - quad_words - tails + k] = tail[k];
    if (has_quad) {
        words[6] = static_cast<std::uint16_t>(quad[0] << 8 | quad[1]);
        words[7] = static_cast<std::uint16_t>(quad[2] << 8 | quad[3]);
    }
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t k = 0; k < 8; ++k) {
        bytes[2 * k] = static_cast<std::uint8_t>(words[k] >> 8);
        bytes[2 * k + 1] = static_cast<std::uint8_t>(words[k] & 0xFF);
    }
    return bytes;
}

std::optional<Authority> parse_authority(std::string_view text, Scheme scheme) {
    Authority a;
    a.scheme = scheme;
    a.port = default_port(scheme);
    std::string_view rest;
    if (text.starts_with("[")) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || !is_ipv6_address(text.substr(1, close - 1)))
            return std::nullopt;
        a.host = std::string(text.substr(1, close - 1));
        rest = text.substr(close + 1);
    } else {
        const std::size_t colon = text.find(':');
        const std::string_view name = text.substr(0, colon);
        if (name.empty()) return std::nullopt;
        for (char c : name)
            if (!is_host_name_character(c)) return std::nullopt;
        a.host = std::string(name);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (rest.empty()) return a;
    // ":65535" is the longest port, 6 characters with its colon. After a bracketed address, text
    // without a colon fails here.
    if (rest[0] != ':' || rest.size() > 6) return std::nullopt;
    const auto port = base::parse_decimal(rest.substr(1), base::LeadingZeros::allowed, 65535);
    if (!port || *port == 0) return std::nullopt;
    a.port = static_cast<std::uint16_t>(*port);
    return a;
}

std::optional<Authority> parse_server_setting(std::string_view text) {
    Scheme scheme = Scheme::http;
    const std::size_t separator = text.find("://");
    if (separator != std::string_view::npos) {
        const std::string name = base::lower_ascii(text.substr(0, separator));
        if (name == "https")
            scheme = Scheme::https;
        else if (name != "http")
            return std::nullopt;
        text.remove_prefix(separator + 3);
    }
    return parse_authority(text, scheme);
}

std::string percent_encode_segment(std::string_view text) {
    static constexpr std::string_view kept = "-._~!$&'()*+,;=:@";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // `char` may be signed; as an unsigned byte, the shift below gives an index from 0 to 15
        // for bytes beyond ASCII too.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || base::is_digit(c) ||
            kept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            // "/" is 0x2F and becomes "%2F". "%" is escaped as well, so text already encoded is
            // encoded again: "%20" becomes "%2520".
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

} // namespace kolbrin::net
