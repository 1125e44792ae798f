// Portable code only: the HTTP/1.1 client that carries the update exchange (the part of the
// form's `IdHTTP1`). It sends one GET per call, keeps its connection between calls where the
// response allows it, never follows redirects, and sends a request again only once, on a new
// connection, when a kept one turns out to be dead before any byte of the response came. An
// https server is spoken to inside TLS (tls.hpp), through an HTTP proxy by a CONNECT tunnel:
// inside, the exchange is the same, byte for byte.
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
#include "net/channel.hpp"
#include "net/cookies.hpp"
#include "net/http_response.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"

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
    // The clock the read, head and body bounds are measured by; tests move their own.
    std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

// What a failure response's body may hold; its text only goes along with the failure.
inline constexpr std::uint64_t max_failure_body = 64 * 1024;

// How far a response's body has come: bytes received, of the announced length where there is one.
struct Transfer {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> expected;
};

// What an exchange that brought a response was, for the run's log.
struct ExchangeReport {
    std::string target;
    std::optional<std::string> proxy; // the proxy's URL without credentials; none: direct
    std::string status_line;
    std::uint64_t body_bytes = 0;
    bool kept_connection = false; // carried by a connection kept from before
    int attempts = 1;
    Milliseconds duration{0};
};

// What a request reports while it runs: passed with each request, so that every caller sees
// its own. The defaults do nothing.
class TransferSink {
public:
    virtual ~TransferSink() = default;
    // Called at least every tick_interval while the exchange waits (connecting, the name lookup
    // and waiting for data included), with arrivals at most every half of that, and once more
    // when a body is complete. Whatever it throws ends the exchange, its connection closed.
    virtual void progress(const Transfer& transfer);
    // After the exchange, when it brought a response (a failure status included).
    virtual void exchanged(const ExchangeReport& report);
};

// What a download carries from one request to the next, so that one that broke off can go on
// where it broke (curl keeps `resume_from` with its request the same way).
struct Resume {
    // Filled in from the first response: the whole body's length where it announced one, and what
    // ties a later part to that body (a strong ETag, else Last-Modified; empty: none).
    std::optional<std::uint64_t> total;
    std::string validator;
    // Set before a request that goes on: the bytes of the body held, at the end of the buffer
    // (0: the request asks for the whole body).
    std::uint64_t from = 0;
};

// The route a request of `url` takes, looked up once for each URL a client asks (a proxy script
// may route by path); `tick` keeps the caller's window alive meanwhile (a script may take seconds
// to find). What it throws fails the request before anything is sent.
using RouteFinder = std::function<Route(const Url& url, const Tick& tick)>;

class HttpClient {
public:
    // Without a route finder every request goes directly. Without a TLS context the system's is
    // made for the first https request.
    explicit HttpClient(HttpLimits limits = {}, RouteFinder find_route = {},
                        std::shared_ptr<TlsContext> tls = {});

    // One GET whose body, turned into text, is the result; the body may take `max_body` bytes.
    // Throws Failure (HttpStatusFailure for a status other than 2xx, SocketFailure for the
    // transport).
    std::string get_text(const Url& url, std::uint64_t max_body, TransferSink& sink);

    // One GET whose body bytes, at most `max_body` in all, are appended to `body`.
    // With `resume` whose `from` is 0 it records the response's length and validator there. With
    // `from` above 0 it asks for the rest (Range from there, tied by If-Range to the validator):
    // a 206 that continues exactly there, to the same length, appends the rest; a 200 is the
    // whole body again, which replaces the `from` bytes held (and is recorded anew); any other
    // success fails ("Die Fortsetzung des Downloads passt nicht zum Begonnenen"). The progress
    // counts the bytes held.
    void get(const Url& url, base::ByteBuffer& body, std::uint64_t max_body, TransferSink& sink,
             Resume* resume = nullptr);

private:
    ResponseHead exchange(const Url& url, base::ByteBuffer& body, std::uint64_t max_body, TransferSink& sink,
                          Resume* resume = nullptr);
    const Route& route_to(const Url& url, TransferSink& sink);
    bool prepare_connection(const Authority& server, const Route& route, TransferSink& sink);
    void open_http_tunnel(const Authority& server, const Route& route, TransferSink& sink);
    void send_request(const Url& url, const Route& route, const Headers& extra);

    HttpLimits limits_;
    RouteFinder find_route_;
    std::vector<std::pair<std::string, Route>> routes_; // found so far, by the URL's text
    CookieStore cookies_;
    std::shared_ptr<TlsContext> tls_;
    Channel connection_;
    Authority connected_to_; // the origin server the kept connection serves
    Route connected_route_;  // and the way it goes
    std::vector<char> in_;   // the response reader's line buffer, kept between exchanges
};

} // namespace kolbrin::net
