// Portable code only.
#include "net/proxy.hpp"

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

} // namespace

std::optional<Proxy> parse_proxy_url(std::string_view text, std::uint16_t default_port) {
    text = base::trim_blanks(text);
    const std::size_t scheme_end = text.find("://");
    if (scheme_end != std::string_view::npos) {
        if (!base::equals_ignoring_case(text.substr(0, scheme_end), "http")) return std::nullopt;
        text.remove_prefix(scheme_end + 3);
    }
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    Proxy proxy;
    const std::size_t at = text.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view credentials = text.substr(0, at);
        const std::size_t colon = credentials.find(':');
        proxy.user = percent_decode(credentials.substr(0, colon));
        if (colon != std::string_view::npos) proxy.password = percent_decode(credentials.substr(colon + 1));
        text.remove_prefix(at + 1);
    }
    auto server = parse_authority(text);
    if (!server) return std::nullopt;
    // A proxy named without a port: the one the setting's kind has, not the origin's 80.
    const bool has_port = text.starts_with("[") ? text.find("]:") != std::string_view::npos
                                                : text.find(':') != std::string_view::npos;
    if (!has_port) server->port = default_port;
    proxy.server = *server;
    return proxy;
}

bool no_proxy_names(std::string_view list, const Authority& server) {
    const std::string host = base::lower_ascii(server.host);
    for (std::string_view entry : split(list, ",")) {
        if (entry == "*") return true;
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        while (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        const std::string name = base::lower_ascii(entry);
        if (name.empty()) continue;
        if (host == name) return true;
        if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

Route environment_route(const Authority& server, const char* http_proxy, const char* no_proxy,
                        const char* NO_PROXY) {
    if (http_proxy == nullptr || *http_proxy == '\0') return std::nullopt;
    const char* bypass = no_proxy != nullptr ? no_proxy : NO_PROXY;
    if (bypass != nullptr && no_proxy_names(bypass, server)) return std::nullopt;
    return parse_proxy_url(http_proxy);
}

Route route_from_proxy_list(std::string_view list) {
    // Items separated by ";"; in an item, a proxy script's keyword and its address ("PROXY
    // host:port", "SOCKS host:port", "DIRECT"), or addresses separated by blanks.
    for (const std::string_view item : split(list, ";")) {
        std::vector<std::string_view> words = split(item, " \t");
        const auto is = [&](std::string_view keyword) {
            return base::equals_ignoring_case(words.front(), keyword);
        };
        if (is("DIRECT")) return std::nullopt;
        if (words.size() > 1 && (is("SOCKS") || is("SOCKS4") || is("SOCKS5"))) continue;
        if (words.size() > 1 && (is("PROXY") || is("HTTP"))) words.erase(words.begin());
        for (std::string_view word : words) {
            const std::size_t equals = word.find('=');
            if (equals != std::string_view::npos) {
                // The per-scheme form: only the entry for http.
                if (!base::equals_ignoring_case(word.substr(0, equals), "http")) continue;
                word.remove_prefix(equals + 1);
            }
            if (const auto proxy = parse_proxy_url(word, 80)) return proxy;
        }
    }
    return std::nullopt;
}

bool bypass_list_names(std::string_view list, const Authority& server) {
    for (std::string_view entry : split(list, "; \t")) {
        if (base::equals_ignoring_case(entry, "<local>")) {
            if (server.host.find('.') == std::string::npos && !server.is_ipv6_literal()) return true;
            continue;
        }
        if (entry.starts_with("http://")) entry.remove_prefix(7);
        if (wildcard_matches(entry, server.host) || wildcard_matches(entry, server.text())) return true;
    }
    return false;
}

} // namespace kolbrin::net
