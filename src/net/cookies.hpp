// Portable code only: an in-memory cookie store following RFC 6265 (sections 5.1 to 5.4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kolbrin::net {

// Seconds since 1970-01-01 00:00:00 UTC.
using UnixTime = std::int64_t;

// The date of an Expires attribute by the algorithm of RFC 6265 5.1.1; nullopt when it fails.
std::optional<UnixTime> parse_cookie_date(std::string_view text);

// Cookies are kept as RFC 6265 (section 6.1) asks of a user agent at least, and no further: a
// server on the network path must not make the store, or the requests it feeds, grow without end.
inline constexpr std::size_t max_cookie_size = 4096; // the Set-Cookie value, attributes included
inline constexpr std::size_t max_cookies_per_domain = 50;
inline constexpr std::size_t max_cookies = 3000;

class CookieStore {
public:
    // Takes one Set-Cookie header value received for `host` (as requested) and `path` (the
    // request target's path). Cookies it cannot take are ignored, as RFC 6265 says. Beyond the
    // bounds above it evicts as section 5.3 says: expired cookies first, then those least
    // recently used, in the domain that holds too many or else in the whole store. Each call
    // costs time logarithmic in the store's size.
    void receive(std::string_view set_cookie, std::string_view host, std::string_view path, UnixTime now);

    // The Cookie header value for a request, empty when no cookie matches; the cookies sent
    // count as used.
    std::string header_for(std::string_view host, std::string_view path, bool secure_channel, UnixTime now);

    std::size_t size() const { return by_use_.size(); }
    std::size_t size_of_domain(const std::string& domain) const;

private:
    struct Cookie {
        std::string name, value, domain, path;
        std::optional<UnixTime> expiry; // none: lasts for the session
        bool host_only = true;
        bool secure = false;
        bool http_only = false;
        std::uint64_t creation = 0; // order of first arrival
    };
    // Every cookie has a distinct use stamp, renewed whenever it is stored or sent: the store's
    // order of eviction.
    using Stamp = std::uint64_t;

    void drop_expired(UnixTime now);
    void unindex(Stamp stamp, const Cookie& c);
    void remove(Stamp stamp);
    void insert(Cookie cookie);
    void touch(Stamp stamp);
    static std::string identity(const Cookie& c);

    std::map<Stamp, Cookie> by_use_;
    std::unordered_map<std::string, Stamp> by_identity_; // name, domain and path
    std::unordered_map<std::string, std::set<Stamp>> by_domain_;
    std::set<std::pair<UnixTime, Stamp>> by_expiry_;
    Stamp next_stamp_ = 0;
    std::uint64_t arrivals_ = 0;
};

} // namespace kolbrin::net
