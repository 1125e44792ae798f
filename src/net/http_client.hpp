// Portable code only: the HTTP/1.1 client that carries the update exchange (the part of the
// form's `IdHTTP1`). It sends one GET per call, keeps its connection between calls where the
// response allows it, never follows redirects, and sends a request again only once, on a new
// connection, when a kept one turns out to be dead before any byte of the response came.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.hpp"
#include "net/cookies.hpp"
#include "net/http_response.hpp"
#include "net/socket.hpp"

namespace kolbrin::net {

// The bounds on an exchange in time and size. The program uses these values; tests shorten them.
struct HttpLimits {
    // How long connecting may take.
    Milliseconds connect{30'000};
    // How long any wait for data may last without a byte arriving.
    Milliseconds read{60'000};
    // From the request to the end of the final response's headers, interim responses included.
    Milliseconds head{60'000};
    // The floor on a body's speed: fewer than `body_floor` bytes over a `body_window` fail.
    Milliseconds body_window{60'000};
    std::size_t body_floor = 1024;
    ResponseLimits response;
};

// What a failure response's body may hold; its text only goes along with the failure.
inline constexpr std::uint64_t max_failure_body = 64 * 1024;

// "http://host[:port]/target" taken apart; the target is kept exactly as it stands.
struct Url {
    std::string host;
    std::uint16_t port = 80;
    std::string target;
};
Url split_url(std::string_view url);

// `text` as one segment of a request path: every byte that may not stand there as it is (blanks,
// control characters, "%", "#", "?", "/", bytes beyond ASCII and the like) as "%" and two
// upper-case hexadecimal digits; letters, digits and "-._~!$&'()*+,;=:@" stay.
std::string percent_encode_segment(std::string_view text);

// How far a response's body has come: bytes received, of the announced length where there is one.
struct Transfer {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> expected;
};

// What an exchange that brought a response was, for the run's log.
struct ExchangeReport {
    std::string target;
    std::string status_line;
    std::uint64_t body_bytes = 0;
    bool kept_connection = false; // carried by a connection kept from before
    int attempts = 1;
    Milliseconds duration{0};
};

class HttpClient {
public:
    explicit HttpClient(HttpLimits limits = {});

    // One GET whose body, turned into text, is the result; the body may take `max_body` bytes.
    // Throws Failure (HttpStatusFailure for a status other than 2xx, SocketFailure for the
    // transport).
    std::string get_text(std::string_view url, std::uint64_t max_body);

    // One GET whose body bytes, at most `max_body`, are appended to `body`.
    void get(std::string_view url, base::ByteBuffer& body, std::uint64_t max_body);

    // Called at least every tick_interval while an exchange waits (connecting, the name lookup
    // and waiting for data included), with arrivals at most every half of that, and once more
    // when a body is complete. Whatever it throws ends the exchange, its connection closed.
    void set_progress_hook(std::function<void(const Transfer&)> hook) { progress_ = std::move(hook); }
    // Called after every exchange that brought a response, a failure status included.
    void set_report_hook(std::function<void(const ExchangeReport&)> hook) { report_ = std::move(hook); }

    // The clock the cookie store judges expiry by.
    void set_clock(std::function<UnixTime()> now) { now_ = std::move(now); }

private:
    ResponseHead exchange(const Url& url, base::ByteBuffer& body, std::uint64_t max_body);
    bool prepare_connection(const Url& url);
    void send_request(const Url& url);

    HttpLimits limits_;
    std::function<void(const Transfer&)> progress_;
    std::function<void(const ExchangeReport&)> report_;
    std::function<UnixTime()> now_;
    CookieStore cookies_;
    net::Connection connection_;
    std::string connected_host_;
    std::uint16_t connected_port_ = 0;
    std::vector<char> in_; // the response reader's line buffer, kept between exchanges
};

} // namespace kolbrin::net
