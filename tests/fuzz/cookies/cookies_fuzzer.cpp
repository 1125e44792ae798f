// libFuzzer target: every input line is a Set-Cookie value, received for a few hosts and paths
// with the clock moving on; the store must keep its bounds, and the date parser must give a date
// in its range or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/cookies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin::net;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static constexpr std::string_view hosts[] = {"update.example.com", "example.com", "127.0.0.1"};
    static constexpr std::string_view paths[] = {"/kb/newest", "/kb/1.5/update.zip", "/"};
    constexpr UnixTime start = 1'800'000'000;
    CookieStore store;
    UnixTime now = start;
    std::size_t line_number = 0;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

        if (auto date = parse_cookie_date(line)) {
            // 1601-01-01 00:00:00 to 9999-12-31 23:59:59 (a year has at most four digits).
            if (*date < -11'644'473'600 || *date > 253'402'300'799) std::abort();
        }
        const std::size_t k = line_number++ % 3;
        store.receive(line, hosts[k], paths[k], now);
        if (store.size() > max_cookies ||
            store.size_of_domain(std::string(hosts[k])) > max_cookies_per_domain)
            std::abort();
        const std::string header = store.header_for(hosts[(k + 1) % 3], paths[(k + 2) % 3], false, now);
        // At most the cookies of the host's domains, each within its bound.
        if (header.size() > 3 * max_cookies_per_domain * (max_cookie_size + 2)) std::abort();
        now += static_cast<UnixTime>(line.size());
    }
    return 0;
}
