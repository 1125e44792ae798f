// Portable code only.
#include "net/proxy.hpp"

#include <array>
#include <climits>
#include <span>
#include <vector>

#include "base/numbers.hpp"
#include "base/text.hpp"

namespace kolbrin::net {
namespace {

// %XX as the byte; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && base::hex_digit(text[i + 1]) >= 0 &&
            base::hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(base::hex_digit(text[i + 1]) * 16 + base::hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const std::size_t at = text.find_first_of(separators);
        const std::string_view part = base::trim_blanks(text.substr(0, at));
        if (!part.empty()) parts.push_back(part);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `host` matches `pattern`, in which "*" stands for any run of characters; without regard to
// case. Greedy with one point to go back to: linear in practice, never exponential.
bool wildcard_matches(std::string_view pattern, std::string_view host) {
    std::size_t p = 0, h = 0, star = std::string_view::npos, star_h = 0;
    while (h < host.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_h = h;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(host[h])) {
            ++p;
            ++h;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            h = ++star_h;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool is_scheme(std::string_view text) {
    if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || base::is_digit(c) || c == '+' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

bool is_host_name_character(char c) {
    return base::is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_';
}

// --- Hosts as curl's URL parser writes them, which its no_proxy check compares ---------------

// The text inet_ntop gives for an IPv6 address: lower-case groups without leading zeros, the
// longest run of two or more zero groups (the first of equal ones) as "::", an IPv4-mapped or
// -compatible address ending in its dotted form.
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> words{};
    for (std::size_t k = 0; k < 8; ++k)
        words[k] = static_cast<unsigned>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
    int best = -1, best_length = 0;
    for (int k = 0; k < 8;) {
        if (words[k] != 0) {
            ++k;
            continue;
        }
        int end = k;
        while (end < 8 && words[end] == 0)
            ++end;
        if (end - k > best_length) {
            best = k;
            best_length = end - k;
        }
        k = end;
    }
    if (best_length < 2) best = -1;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int k = 0; k < 8; ++k) {
        if (best >= 0 && k >= best && k < best + best_length) {
            if (k == best) out += ':';
            continue;
        }
        if (k != 0) out += ':';
        if (k == 6 && best == 0 && (best_length == 6 || (best_length == 5 && words[5] == 0xFFFF))) {
            for (int b = 12; b < 16; ++b) {
                out += std::to_string(bytes[b]);
                if (b != 15) out += '.';
            }
            return out;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (words[k] >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += hex[digit];
                started = true;
            }
        }
    }
    if (best >= 0 && best + best_length == 8) out += ':';
    return out;
}

// One part of a numeric IPv4 host as strtoul with base 0 reads it: "0x" and hexadecimal digits,
// "0" and octal ones, or decimal ones; the characters it took. nullopt beyond 32 bits.
std::optional<std::uint64_t> numeric_part(std::string_view text, std::size_t& taken) {
    unsigned base = 10;
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text.size() > 2 &&
        base::hex_digit(text[2]) >= 0) {
        base = 16;
        i = 2;
    } else if (!text.empty() && text[0] == '0') {
        base = 8;
    }
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = base::hex_digit(text[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
        value = value * base + static_cast<unsigned>(digit);
        if (value > UINT32_MAX) return std::nullopt;
    }
    taken = i;
    return value;
}

// A host of one to four numbers separated by points, as the resolver also reads it ("127.1",
// "0x7f.0.0.1", "2130706433"), in its dotted decimal form; nullopt for anything else.
std::optional<std::string> normalized_ipv4(std::string_view host) {
    std::array<std::uint64_t, 4> parts{};
    std::size_t n = 0;
    for (;;) {
        if (host.empty() || !base::is_digit(host[0]) || n == 4) return std::nullopt;
        std::size_t taken = 0;
        const auto part = numeric_part(host, taken);
        if (!part) return std::nullopt;
        parts[n++] = *part;
        host.remove_prefix(taken);
        if (host.empty()) break;
        if (host[0] != '.') return std::nullopt;
        host.remove_prefix(1);
    }
    std::uint64_t address = 0;
    switch (n) {
    case 1:
        address = parts[0];
        break;
    case 2:
        if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return std::nullopt;
        address = parts[0] << 24 | parts[1];
        break;
    case 3:
        if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return std::nullopt;
        address = parts[0] << 24 | parts[1] << 16 | parts[2];
        break;
    default:
        for (const auto part : parts)
            if (part > 0xFF) return std::nullopt;
        address = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
    }
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The host as curl's URL parser hands it to its no_proxy check: a numeric IPv4 host in dotted
// decimal, an IPv6 address in inet_ntop's form where that is shorter than the text as written.
std::string curl_host(const std::string& host) {
    if (is_ipv6_address(host)) {
        std::string shorter = ipv6_text(ipv6_address_bytes(host));
        return shorter.size() < host.size() ? shorter : host;
    }
    return normalized_ipv4(host).value_or(host);
}

// A strict dotted IPv4 address (inet_pton's form) as a number.
std::optional<std::uint32_t> ipv4_value(std::string_view text) {
    if (!is_ipv4_address(text)) return std::nullopt;
    std::uint32_t value = 0;
    for (const auto part : base::split(text, '.'))
        value =
            value << 8 | static_cast<std::uint32_t>(*base::parse_decimal(part, base::LeadingZeros::allowed));
    return value;
}

// atoi as the C library has it for the prefix length of a CIDR entry: an optional sign, then
// digits; no digits is 0. Converted to unsigned as curl does, a negative length is beyond 32.
unsigned prefix_length(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (!base::is_digit(c)) break;
        value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), UINT32_MAX);
    }
    if (negative && value != 0) return UINT_MAX;
    return static_cast<unsigned>(std::min<std::uint64_t>(value, UINT_MAX));
}

// An IPv4 address against one entry, "address" or "address/bits" (0 bits: the address alone).
bool ipv4_entry_matches(std::uint32_t address, std::string_view entry) {
    const std::size_t slash = entry.find('/');
    unsigned bits = slash == std::string_view::npos ? 0 : prefix_length(entry.substr(slash + 1));
    const auto network = ipv4_value(entry.substr(0, slash));
    if (bits > 32 || !network) return false;
    if (bits == 0) bits = 32;
    const std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return (address & mask) == (*network & mask);
}

bool host_entry_matches(std::string_view name, std::string_view entry) {
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.size() == name.size()) return base::equals_ignoring_case(entry, name);
    return entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.' &&
           base::equals_ignoring_case(entry, name.substr(name.size() - entry.size()));
}

const char* scheme_name(ProxyKind kind) {
    switch (kind) {
    case ProxyKind::socks5:
        return "socks5";
    case ProxyKind::socks5h:
        return "socks5h";
    case ProxyKind::http:
        break;
    }
    return "http";
}

} // namespace

std::string Proxy::text() const {
    std::string out = scheme_name(kind);
    out += "://";
    out += server.host_and_port();
    return out;
}

ParsedProxy parse_proxy_url(std::string_view text, std::uint16_t default_port) {
    Proxy proxy;
    const std::size_t scheme_end = text.find("://");
    if (scheme_end != std::string_view::npos && is_scheme(text.substr(0, scheme_end))) {
        const std::string scheme = base::lower_ascii(text.substr(0, scheme_end));
        if (scheme == "socks5")
            proxy.kind = ProxyKind::socks5;
        else if (scheme == "socks5h")
            proxy.kind = ProxyKind::socks5h;
        else if (scheme != "http")
            return {std::nullopt, fault_scheme};
        text.remove_prefix(scheme_end + 3);
    }
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // A path, a query, a fragment, blanks or control characters: no proxy's address.
    for (char c : text)
        if (c == '/' || c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return {std::nullopt, fault_address};
    const std::size_t at = text.find('@');
    if (at != std::string_view::npos) {
        if (text.find('@', at + 1) != std::string_view::npos) return {std::nullopt, fault_address};
        const std::string_view credentials = text.substr(0, at);
        const std::size_t colon = credentials.find(':');
        proxy.user = percent_decode(credentials.substr(0, colon));
        if (colon != std::string_view::npos) proxy.password = percent_decode(credentials.substr(colon + 1));
        text.remove_prefix(at + 1);
    }
    std::string_view host, port;
    bool has_port = false;
    if (text.starts_with("[")) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return {std::nullopt, fault_address};
        host = text.substr(1, close - 1);
        if (!is_ipv6_address(host)) return {std::nullopt, fault_address};
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return {std::nullopt, fault_address};
        has_port = !rest.empty();
        if (has_port) port = rest.substr(1);
    } else {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (host.empty()) return {std::nullopt, fault_address};
        for (char c : host)
            if (!is_host_name_character(c)) return {std::nullopt, fault_address};
        has_port = colon != std::string_view::npos;
        if (has_port) port = text.substr(colon + 1);
    }
    proxy.server.host = std::string(host);
    proxy.server.port = default_port;
    if (has_port) {
        const auto number =
            port.size() <= 5 ? base::parse_decimal(port, base::LeadingZeros::allowed, 65535) : std::nullopt;
        if (!number || *number == 0) return {std::nullopt, fault_port};
        proxy.server.port = static_cast<std::uint16_t>(*number);
    }
    return {std::move(proxy), nullptr};
}

std::string without_credentials(std::string_view value) {
    std::string out;
    std::size_t segment = 0;   // where in `out` the text an "@" would end began
    bool after_scheme = false; // the part since the last separator has had its scheme
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '@') {
            out.replace(segment, std::string::npos, "***");
            out += '@';
            segment = out.size();
        } else if (c == ';' || c == '=' || c == ' ' || c == '\t') {
            out += c;
            segment = out.size();
            after_scheme = false;
        } else if (c == ':' && value.substr(i, 3) == "://" && !after_scheme &&
                   is_scheme(std::string_view(out).substr(segment))) {
            // The scheme's "://"; any later one stands within the credentials or the address.
            out += "://";
            i += 2;
            segment = out.size();
            after_scheme = true;
        } else {
            out += static_cast<unsigned char>(c) < ' ' || c == 0x7F ? '?' : c;
        }
    }
    return out;
}

base::Failure proxy_setting_failure(std::string_view setting, std::string_view value, const char* fault) {
    std::string message = "Die Proxy-Einstellung ";
    message += setting;
    message += "='";
    message += without_credentials(value);
    message += "' ist nicht verwendbar: ";
    message += fault;
    return base::Failure(std::move(message), base::FailureKind::setting);
}

bool no_proxy_names(std::string_view list, const Authority& server) {
    if (list == "*") return true;
    const std::string host = curl_host(server.host);
    const auto address = ipv4_value(host);
    std::string_view name = host;
    if (!address && !name.empty() && name.back() == '.') name.remove_suffix(1);
    for (const std::string_view entry : split(list, ", \t")) {
        if (address ? ipv4_entry_matches(*address, entry) : host_entry_matches(name, entry)) return true;
    }
    return false;
}

Route environment_route(const Authority& server, const Environment& environment) {
    // curl takes an empty variable for an unset one.
    const auto variable = [&](const char* name) -> const char* {
        const char* value = environment(name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    };
    const char* bypass = variable("no_proxy");
    if (bypass == nullptr) bypass = variable("NO_PROXY");
    if (bypass != nullptr && no_proxy_names(bypass, server)) return std::nullopt;
    static constexpr const char* for_http[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
    static constexpr const char* for_https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (const char* name : server.is_https() ? std::span<const char* const>(for_https)
                                              : std::span<const char* const>(for_http)) {
        const char* value = variable(name);
        if (value == nullptr) continue;
        ParsedProxy parsed = parse_proxy_url(value);
        if (!parsed.proxy) throw proxy_setting_failure(name, value, parsed.fault);
        return parsed.proxy;
    }
    return std::nullopt;
}

Route route_from_proxy_list(std::string_view list, std::string_view setting, Scheme scheme) {
    const std::string_view own_scheme = scheme == Scheme::https ? "https" : "http";
    const auto take = [&](std::string_view address, std::uint16_t default_port,
                          std::optional<ProxyKind> kind) -> Route {
        ParsedProxy parsed = parse_proxy_url(address, default_port);
        if (parsed.proxy && kind) {
            // A script's keyword says how to speak to the proxy; a scheme of its own must agree.
            if (address.find("://") != std::string_view::npos && parsed.proxy->kind != *kind)
                parsed = {std::nullopt, fault_scheme};
            else if (parsed.proxy)
                parsed.proxy->kind = *kind;
        }
        if (!parsed.proxy) throw proxy_setting_failure(setting, list, parsed.fault);
        return parsed.proxy;
    };
    std::optional<std::string_view> for_scheme, for_every, for_socks;
    bool unspoken = false; // a script's entry the updater cannot speak came before
    for (const std::string_view item : split(list, ";")) {
        const std::vector<std::string_view> words = split(item, " \t");
        const auto is = [&](std::string_view keyword) {
            return base::equals_ignoring_case(words[0], keyword);
        };
        if (words.size() == 1 && is("DIRECT")) {
            if (unspoken) throw proxy_setting_failure(setting, list, fault_scheme);
            return std::nullopt;
        }
        // A proxy script's entry: a keyword and an address.
        if (words.size() > 1 && (is("PROXY") || is("HTTP"))) return take(words[1], 80, ProxyKind::http);
        if (words.size() > 1 && is("SOCKS5")) return take(words[1], default_proxy_port, ProxyKind::socks5h);
        if (is("SOCKS") || is("SOCKS4") || is("HTTPS") || is("QUIC")) {
            unspoken = true; // SOCKS version 4 and what runs over TLS or QUIC
            continue;
        }
        // The Internet settings' form: "scheme=address" or an address for every scheme, separated
        // by ";" or blanks.
        for (const std::string_view word : words) {
            const std::size_t equals = word.find('=');
            if (equals == std::string_view::npos) {
                if (!for_every) for_every = word;
                continue;
            }
            const std::string_view entry_scheme = word.substr(0, equals);
            if (base::equals_ignoring_case(entry_scheme, own_scheme) && !for_scheme)
                for_scheme = word.substr(equals + 1);
            if (base::equals_ignoring_case(entry_scheme, "socks") && !for_socks)
                for_socks = word.substr(equals + 1);
        }
    }
    if (unspoken) throw proxy_setting_failure(setting, list, fault_scheme);
    if (for_scheme) return take(*for_scheme, 80, std::nullopt);
    if (for_every) return take(*for_every, 80, std::nullopt);
    // Windows sends what has no entry of its own through the SOCKS (version 4) proxy.
    if (for_socks) throw proxy_setting_failure(setting, list, fault_scheme);
    return std::nullopt;
}

bool bypass_list_names(std::string_view list, const Authority& server) {
    for (std::string_view entry : split(list, "; \t")) {
        if (base::equals_ignoring_case(entry, "<local>")) {
            if (server.host.find('.') == std::string::npos && !server.is_ipv6_literal()) return true;
            continue;
        }
        if (entry.starts_with("http://"))
            entry.remove_prefix(7);
        else if (entry.starts_with("https://"))
            entry.remove_prefix(8);
        if (wildcard_matches(entry, server.host) || wildcard_matches(entry, server.text())) return true;
    }
    return false;
}

} // namespace kolbrin::net
