// Portable code only: the HTTP/1.1 client that carries the update exchange (the part of the
// form's `IdHTTP1`). It sends exactly one GET per call, keeps its connection between calls,
// never follows redirects and never retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.hpp"
#include "net/cookies.hpp"
#include "net/socket.hpp"

namespace kolbrin::net {

// How long connecting may take, and how long a read may wait without any data arriving.
inline constexpr std::chrono::milliseconds default_connect_timeout{30'000};
inline constexpr std::chrono::milliseconds default_read_timeout{60'000};
// Lines of the status, headers and chunk sizes longer than this fail.
inline constexpr std::size_t max_line_length = 16384;
// What an announced Content-Length may reserve before any byte has arrived; beyond it the
// buffer grows with what actually comes.
inline constexpr std::size_t max_upfront_reservation = std::size_t{256} << 20;

struct HttpTimeouts {
    std::chrono::milliseconds connect = default_connect_timeout;
    std::chrono::milliseconds read = default_read_timeout;
};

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

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
public:
    explicit HttpClient(HttpTimeouts timeouts = {});

    // One GET whose body, turned into text, is the result. Throws Failure (HttpStatusFailure
    // for a status other than 2xx, SocketFailure for the transport).
    std::string get_text(std::string_view url);

    // One GET whose body bytes are appended to `body`.
    void get(std::string_view url, base::ByteBuffer& body);

    // The clock the cookie store judges expiry by.
    void set_clock(std::function<UnixTime()> now) { now_ = std::move(now); }

private:
    struct Response {
        std::string status_line;
        int code = -1;
        Headers headers;
        bool read_to_close = false;
    };

    Response exchange(const Url& url, base::ByteBuffer& body);
    void prepare_connection(const Url& url);
    void send_request(const Url& url);

    // Reading the response; see http_client.cpp.
    std::size_t fill();
    std::optional<std::string> read_line();
    std::string read_required_line();
    Headers read_headers(bool trailers);
    void read_body(Response& response, base::ByteBuffer& body);
    void read_chunked(Response& response, base::ByteBuffer& body);
    void read_length(std::uint64_t length, base::ByteBuffer& body);
    void read_to_close(base::ByteBuffer& body);
    std::size_t take_buffered(char* out, std::size_t max);

    HttpTimeouts timeouts_;
    std::function<UnixTime()> now_;
    CookieStore cookies_;
    net::Connection connection_;
    std::string connected_host_;
    std::uint16_t connected_port_ = 0;
    std::vector<char> in_; // received, not yet consumed: in_[in_begin_, in_end_)
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
};

} // namespace kolbrin::net
