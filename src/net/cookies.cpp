// Portable code only.
#include "net/cookies.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

namespace kolbrin::net {
namespace {

// RFC 6265 5.1.1 delimiter
bool is_delimiter(unsigned char c) {
    // The colon (0x3A) falls in the gap between the ranges, so "08:49:37" stays one token, while
    // "-" is a delimiter and splits "06-Nov-94" into three.
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Reads 1 to max_digits digits at the start of `token`; the rest must not be a digit.
std::optional<int> leading_number(std::string_view& token, std::size_t min_digits, std::size_t max_digits) {
    std::size_t n = 0;
    int value = 0;
    while (n < token.size() && base::is_digit(token[n])) {
        // A digit beyond max_digits fails the whole read instead of ending it, so "1994" is not
        // taken as day 19. The token is shortened only on success.
        if (n == max_digits) return std::nullopt;
        value = value * 10 + (token[n] - '0');
        ++n;
    }
    if (n < min_digits) return std::nullopt;
    token.remove_prefix(n);
    return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
    // Counting years from March puts the leap day last. For 1970-01-01, y becomes 1969, era 4, yoe
    // 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// The month must be 1 to 12, as it indexes the table directly.
int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

bool is_ip_address(std::string_view host) {
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return base::is_digit(c) || c == '.'; });
}

// RFC 6265 5.1.3
bool domain_match(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] == '.' && !is_ip_address(host);
}

// RFC 6265 5.1.4
std::string default_path(std::string_view request_path) {
    // "/docs/a.html" gives "/docs", and "/a" gives "/". The result is never empty, which
    // path_match relies on when it looks at the last character.
    if (request_path.empty() || request_path.front() != '/') return "/";
    std::size_t last = request_path.rfind('/');
    if (last == 0) return "/";
    return std::string(request_path.substr(0, last));
}

bool path_match(std::string_view request_path, std::string_view cookie_path) {
    if (request_path == cookie_path) return true;
    if (request_path.substr(0, cookie_path.size()) != cookie_path) return false;
    // Here the request path is longer than the cookie's, so the index is in range. "/docs" covers
    // "/docs/a" but not "/docsx".
    return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

// Half the range leaves room for the arithmetic on Max-Age: one more decimal step from latest_time
// / 10 passes this bound by at most 9 and cannot overflow.
constexpr UnixTime latest_time = std::numeric_limits<UnixTime>::max() / 2;

} // namespace

// Each token goes to the first field still unset that accepts it, tried in the order time, day,
// month, year; tokens that fit nowhere are skipped. In "Sun, 06 Nov 1994 08:49:37 GMT", "Sun" and
// "GMT" are skipped, and the result is 784111777.
std::optional<UnixTime> parse_cookie_date(std::string_view text) {
    std::optional<int> hour, minute, second, day, month, year;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_delimiter(static_cast<unsigned char>(text[i])))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !is_delimiter(static_cast<unsigned char>(text[i])))
            ++i;
        std::string_view token = text.substr(start, i - start);
        if (token.empty()) continue;

        if (!hour) { // time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT ( non-digit *OCTET )
            std::string_view t = token;
            auto h = leading_number(t, 1, 2);
            if (h && !t.empty() && t.front() == ':') {
                t.remove_prefix(1);
                auto mi = leading_number(t, 1, 2);
                if (mi && !t.empty() && t.front() == ':') {
                    t.remove_prefix(1);
                    if (auto s = leading_number(t, 1, 2)) {
                        hour = h, minute = mi, second = s;
                        continue;
                    }
                }
            }
        }
        if (!day) {
            std::string_view t = token;
            if (auto d = leading_number(t, 1, 2)) {
                day = d;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            static constexpr const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
            std::string prefix = base::lower_ascii(token.substr(0, 3));
            auto it = std::find(std::begin(months), std::end(months), prefix);
            if (it != std::end(months)) {
                month = static_cast<int>(it - std::begin(months)) + 1;
                continue;
            }
        }
        if (!year) {
            std::string_view t = token;
            if (auto y = leading_number(t, 2, 4)) {
                year = y;
                continue;
            }
        }
    }
    if (!hour || !day || !month || !year) return std::nullopt;
    int y = *year;
    // Two-digit years turn at 70: 94 becomes 1994 and 69 becomes 2069. A three-digit year stays as
    // it is and fails the 1601 bound below.
    if (y >= 70 && y <= 99) y += 1900;
    if (y >= 0 && y <= 69) y += 2000;
    if (*day < 1 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    if (*day > days_in_month(y, *month)) return std::nullopt;
    return days_from_civil(y, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

void CookieStore::receive(std::string_view set_cookie, std::string_view request_host,
                          std::string_view request_path, UnixTime now) {
    // 5.2: the name-value pair up to the first ";", then the attributes.
    std::size_t semicolon = set_cookie.find(';');
    std::string_view pair = set_cookie.substr(0, semicolon);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    Cookie c;
    c.name = base::trim_blanks(pair.substr(0, eq));
    c.value = base::trim_blanks(pair.substr(eq + 1));
    if (c.name.empty()) return;

    std::optional<UnixTime> expires, max_age;
    std::string domain_attribute;
    std::optional<std::string> path_attribute;
    // At the top of each round the rest is either empty or starts with ";", which is why one
    // character can be removed unseen. When an attribute is repeated, the last usable value wins.
    std::string_view rest =
        semicolon == std::string_view::npos ? std::string_view() : set_cookie.substr(semicolon);
    while (!rest.empty()) {
        rest.remove_prefix(1); // the ";"
        std::size_t next = rest.find(';');
        std::string_view attribute = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
        std::size_t aeq = attribute.find('=');
        std::string name = base::lower_ascii(base::trim_blanks(attribute.substr(0, aeq)));
        std::string_view value =
            aeq == std::string_view::npos ? std::string_view() : base::trim_blanks(attribute.substr(aeq + 1));
        if (name == "expires") {
            // A date that cannot be read leaves an earlier Expires value in place.
            if (auto t = parse_cookie_date(value)) expires = t;
        } else if (name == "max-age") {
            if (value.empty() || !(base::is_digit(value.front()) || value.front() == '-')) continue;
            if (!std::all_of(value.begin() + 1, value.end(), base::is_digit)) continue;
            // Zero or a negative number yields a time that has always passed, so the cookie only
            // deletes its stored namesake further down.
            if (value.front() == '-' || value.find_first_not_of('0') == std::string_view::npos) {
                max_age = std::numeric_limits<UnixTime>::min(); // the earliest time there is
                continue;
            }
            UnixTime delta = 0;
            for (char d : value) // saturating at the latest time: "99999999999999999999" is one
                delta = delta > latest_time / 10 ? latest_time
                                                 : std::min<UnixTime>(delta * 10 + (d - '0'), latest_time);
            // The sum is capped at latest_time: with now = 1000, a Max-Age of 60 gives 1060.
            max_age = now + std::min(delta, latest_time - now);
        } else if (name == "domain") {
            if (value.empty()) continue;
            if (value.front() == '.') value.remove_prefix(1);
            domain_attribute = base::lower_ascii(value);
        } else if (name == "path") {
            path_attribute =
                (value.empty() || value.front() != '/') ? default_path(request_path) : std::string(value);
        } else if (name == "secure") {
            c.secure = true;
        } else if (name == "httponly") {
            c.http_only = true;
        }
    }

    // 5.3: storage.
    if (set_cookie.size() > max_cookie_size) return;
    const std::string host = base::lower_ascii(request_host);
    // Max-Age takes precedence over Expires, whichever came first in the header.
    c.expiry = max_age ? max_age : expires;
    if (!domain_attribute.empty()) {
        if (!domain_match(host, domain_attribute)) return;
        c.host_only = false;
        c.domain = domain_attribute;
    } else {
        c.domain = host;
    }
    c.path = path_attribute ? *path_attribute : default_path(request_path);

    // Expired cookies must go before the lookup, or a dead one would pass its creation order to
    // the new cookie and count towards the limits.
    drop_expired(now);
    auto old = by_identity_.find(identity(c));
    if (old != by_identity_.end()) {
        // The order of first arrival survives replacement. It must be read before remove destroys
        // the old entry.
        c.creation = by_use_.at(old->second).creation;
        remove(old->second);
    } else {
        c.creation = ++arrivals_;
    }
    if (c.expiry && *c.expiry <= now) return; // an expiry in the past only removes
    // Copied because the cookie is moved away on the next line.
    const std::string domain = c.domain;
    insert(std::move(c));

    // The new cookie is the one used last, so it is never the one evicted.
    const std::set<Stamp>& in_domain = by_domain_.at(domain);
    // Each call adds at most one cookie, so removing one restores the bound. The smallest stamp
    // belongs to the cookie unused for longest.
    if (in_domain.size() > max_cookies_per_domain) remove(*in_domain.begin());
    if (by_use_.size() > max_cookies) remove(by_use_.begin()->first);
}

// The zero bytes keep the parts apart, so "ab" with "c" differs from "a" with "bc". The host_only
// flag is not included: a host-only cookie and a domain cookie with equal name, domain and path
// replace each other.
std::string CookieStore::identity(const Cookie& c) {
    std::string key = c.name;
    key += '\0';
    key += c.domain;
    key += '\0';
    key += c.path;
    return key;
}

// Enters the cookie in all the indexes under a fresh stamp. Any cookie of the same identity must
// be gone already, or its other entries would be left behind. The move comes last because the
// lines before it still read the cookie.
void CookieStore::insert(Cookie cookie) {
    const Stamp stamp = next_stamp_++;
    by_identity_[identity(cookie)] = stamp;
    by_domain_[cookie.domain].insert(stamp);
    if (cookie.expiry) by_expiry_.emplace(*cookie.expiry, stamp);
    by_use_.emplace(stamp, std::move(cookie));
}

// The cookie must still have the name, domain, path and expiry it was inserted with, since they
// are the keys to erase.
void CookieStore::unindex(Stamp stamp, const Cookie& c) {
    by_identity_.erase(identity(c));
    auto domain = by_domain_.find(c.domain);
    domain->second.erase(stamp);
    // Empty sets are dropped, so the map does not grow with domains that no longer hold cookies.
    if (domain->second.empty()) by_domain_.erase(domain);
    if (c.expiry) by_expiry_.erase({*c.expiry, stamp});
}

void CookieStore::remove(Stamp stamp) {
    auto it = by_use_.find(stamp);
    // The indexes go first, as unindex reads the cookie that the erase destroys.
    unindex(stamp, it->second);
    by_use_.erase(it);
}

// Renews a cookie's use stamp, as sending it does (its last-access-time).
void CookieStore::touch(Stamp stamp) {
    // The extracted node keeps the cookie alive while its index entries are replaced; its creation
    // order stays unchanged.
    auto node = by_use_.extract(stamp);
    unindex(stamp, node.mapped());
    insert(std::move(node.mapped()));
}

void CookieStore::drop_expired(UnixTime now) {
    // The set is sorted by time, so the loop ends at the first cookie still valid. Session cookies
    // are not in it and are never dropped here.
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now)
        remove(by_expiry_.begin()->second);
}

std::size_t CookieStore::size_of_domain(const std::string& domain) const {
    auto it = by_domain_.find(domain);
    return it == by_domain_.end() ? 0 : it->second.size();
}

std::string CookieStore::header_for(std::string_view request_host, std::string_view path, bool secure_channel,
                                    UnixTime now) {
    drop_expired(now);
    const std::string host = base::lower_ascii(request_host);
    // The pointers refer to cookies inside by_use_ and hold only while those entries stay in
    // place.
    std::vector<std::pair<Stamp, const Cookie*>> matching;
    for (const auto& [stamp, c] : by_use_) {
        // A host-only cookie needs the exact host; others also go to subdomains.
        bool domain_ok = c.host_only ? host == c.domain : domain_match(host, c.domain);
        if (domain_ok && path_match(path, c.path) && (!c.secure || secure_channel))
            matching.emplace_back(stamp, &c);
    }
    // 5.4: longer paths first, then the earlier created.
    std::stable_sort(matching.begin(), matching.end(), [](const auto& a, const auto& b) {
        // "/docs" comes before "/".
        if (a.second->path.size() != b.second->path.size())
            return a.second->path.size() > b.second->path.size();
        return a.second->creation < b.second->creation;
    });
    std::string header;
    for (const auto& [stamp, c] : matching) {
        if (!header.empty()) header += "; ";
        header += c->name;
        header += '=';
        header += c->value;
    }
    // Touching waits until the header is built, because it moves each cookie into a new entry and
    // leaves the collected pointers dangling. Only the stamps are used here.
    for (const auto& [stamp, c] : matching)
        touch(stamp);
    return header;
}

} // namespace kolbrin::net
