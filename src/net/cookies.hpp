// Portable code only: an in-memory cookie store following RFC 6265 (sections 5.1 to 5.4).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::net {

// Seconds since 1970-01-01 00:00:00 UTC.
using UnixTime = std::int64_t;

// The date of an Expires attribute by the algorithm of RFC 6265 5.1.1; nullopt when it fails.
std::optional<UnixTime> parse_cookie_date(std::string_view text);

class CookieStore {
public:
    // Takes one Set-Cookie header value received for `host` (as requested) and `path` (the
    // request target's path). Cookies it cannot take are ignored, as RFC 6265 says.
    void receive(std::string_view set_cookie, std::string_view host, std::string_view path, UnixTime now);

    // The Cookie header value for a request, empty when no cookie matches.
    std::string header_for(std::string_view host, std::string_view path, bool secure_channel, UnixTime now);

    std::size_t size() const { return cookies_.size(); }

private:
    struct Cookie {
        std::string name, value, domain, path;
        std::optional<UnixTime> expiry; // none: lasts for the session
        bool host_only = true;
        bool secure = false;
        bool http_only = false;
        std::uint64_t creation = 0; // order of first arrival
    };
    void drop_expired(UnixTime now);

    std::vector<Cookie> cookies_;
    std::uint64_t arrivals_ = 0;
};

} // namespace kolbrin::net
