// Portable code only.
#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "net/charset.hpp"
#include "net/net_failure.hpp"

namespace kolbrin::net {
namespace {

constexpr std::size_t receive_block = 64 * 1024;
// Largest single receive straight into the body buffer.
constexpr std::size_t body_block = 1024 * 1024;

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (base::equals_ignoring_case(n, name)) return &v;
    return nullptr;
}

bool is_break(int number) {
    return number == 10053 || number == 10054 || number == 10058;
}

// The status code: the second blank-separated field, trimmed, as a decimal integer; else -1.
int status_code(std::string_view status_line) {
    std::size_t first = status_line.find(' ');
    if (first == std::string_view::npos) return -1;
    std::string_view field = status_line.substr(first + 1);
    field = base::trim(field.substr(0, field.find(' ')));
    if (field.empty() || field.size() > 9) return -1;
    int code = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    return code;
}

// A chunk-size line: the part before the first ";", trimmed, as hexadecimal; 0 when it is not one.
std::uint64_t chunk_size(std::string_view line) {
    std::string_view digits = base::trim(line.substr(0, line.find(';')));
    if (digits.empty() || digits.size() > 16) return 0;
    std::uint64_t size = 0;
    for (char c : digits) {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) return 0;
        size = size * 16 + static_cast<unsigned>(v);
    }
    return size;
}

// Content-Length as a non-negative decimal number (saturating: an absurd length still is one);
// nullopt when absent or not a number.
std::optional<std::uint64_t> content_length(const Headers& headers) {
    const std::string* value = find_header(headers, "Content-Length");
    if (value == nullptr) return std::nullopt;
    std::string_view digits = base::trim(*value);
    if (digits.empty()) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        length = length > (UINT64_MAX - d) / 10 ? UINT64_MAX : length * 10 + d;
    }
    return length;
}

// Every character is sent as one 7-bit byte: a character above code 127 as "?".
void append_ascii(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        out += '?';
        while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
            ++i;
    }
}

std::string path_of(std::string_view target) {
    return std::string(target.substr(0, target.find('?')));
}

} // namespace

Url split_url(std::string_view url) {
    Url u;
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) == scheme) url.remove_prefix(scheme.size());
    std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    u.host = std::string(authority);
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view digits = authority.substr(colon + 1);
        unsigned port = 0;
        bool ok = !digits.empty() && digits.size() <= 5;
        for (char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (ok && port > 0 && port <= 65535) {
            u.host = std::string(authority.substr(0, colon));
            u.port = static_cast<std::uint16_t>(port);
        }
    }
    return u;
}

std::string percent_encode_segment(std::string_view text) {
    static constexpr std::string_view kept = "-._~!$&'()*+,;=:@";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || base::is_digit(c) ||
            kept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

HttpClient::HttpClient(HttpTimeouts timeouts)
    : timeouts_(timeouts), now_([] { return static_cast<UnixTime>(std::time(nullptr)); }) {}

std::string HttpClient::get_text(std::string_view url) {
    base::ByteBuffer body;
    Response response = exchange(split_url(url), body);
    const std::string* type = find_header(response.headers, "Content-Type");
    return body_to_text(body.view(), type ? std::optional<std::string_view>(*type) : std::nullopt);
}

void HttpClient::get(std::string_view url, base::ByteBuffer& body) {
    exchange(split_url(url), body);
}

HttpClient::Response HttpClient::exchange(const Url& url, base::ByteBuffer& body) {
    Response response;
    try {
        prepare_connection(url);
        send_request(url);
        // Interim 100 responses are dropped with their headers, however many come.
        do {
            response.status_line = read_required_line();
            response.headers = read_headers(false);
            response.code = status_code(response.status_line);
        } while (response.code == 100);

        for (const auto& [name, value] : response.headers)
            if (base::equals_ignoring_case(name, "Set-Cookie"))
                cookies_.receive(value, url.host, path_of(url.target), now_());

        const bool success = response.code >= 200 && response.code <= 299;
        base::ByteBuffer failure_body;
        const bool has_body = success ? response.code != 204 : response.code != 304 && response.code >= 200;
        if (has_body) read_body(response, success ? body : failure_body);

        auto says_close = [&](std::string_view name) {
            const std::string* v = find_header(response.headers, name);
            return v != nullptr && base::equals_ignoring_case(base::trim(*v), "close");
        };
        if (response.read_to_close || says_close("Connection") || says_close("Proxy-Connection"))
            connection_.close();

        if (!success) {
            const std::string* type = find_header(response.headers, "Content-Type");
            throw HttpStatusFailure(
                response.status_line, response.code,
                body_to_text(failure_body.view(),
                             type ? std::optional<std::string_view>(*type) : std::nullopt));
        }
    } catch (const HttpStatusFailure&) {
        throw;
    } catch (...) {
        // The transport broke or the response could not be read to its end: the connection
        // cannot carry another request.
        connection_.close();
        throw;
    }
    return response;
}

void HttpClient::prepare_connection(const Url& url) {
    if (connection_.is_open() && (url.host != connected_host_ || url.port != connected_port_))
        connection_.close();
    if (connection_.is_open()) {
        // Has the server closed the kept connection in the meantime? Data it sent unasked is dropped.
        auto state = connection_.poll_now();
        char scratch[4096];
        while (state == net::Connection::State::data_waiting) {
            if (connection_.receive(scratch, sizeof scratch, std::chrono::milliseconds(0)) == 0) break;
            state = connection_.poll_now();
        }
        if (state != net::Connection::State::idle) connection_.close();
    }
    in_begin_ = in_end_ = 0;
    if (!connection_.is_open()) {
        connection_ = net::Connection::connect(url.host, url.port, timeouts_.connect);
        connected_host_ = url.host;
        connected_port_ = url.port;
    }
}

void HttpClient::send_request(const Url& url) {
    std::string request = "GET ";
    append_ascii(request, url.target);
    request += " HTTP/1.1\r\nHost: ";
    append_ascii(request, url.host);
    if (url.port != 80) {
        request += ':';
        request += std::to_string(url.port);
    }
    request += "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\n"
               "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    std::string cookie = cookies_.header_for(url.host, path_of(url.target), false, now_());
    if (!cookie.empty()) {
        request += "Cookie: ";
        append_ascii(request, cookie);
        request += "\r\n";
    }
    request += "\r\n";
    connection_.send_all(request.data(), request.size()); // the whole request in one write
}

// Receives more into the line buffer; 0 when the server has closed the connection.
std::size_t HttpClient::fill() {
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    if (in_.size() - in_end_ < receive_block) {
        if (in_begin_ > 0) std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
        if (in_.size() - in_end_ < receive_block) in_.resize(in_end_ + receive_block);
    }
    std::size_t n = connection_.receive(in_.data() + in_end_, in_.size() - in_end_, timeouts_.read);
    in_end_ += n;
    return n;
}

// The next line without its line feed (and a carriage return before it); nullopt when the
// server closed the connection before the line was complete.
std::optional<std::string> HttpClient::read_line() {
    std::size_t scanned = in_begin_;
    for (;;) {
        const void* lf =
            scanned == in_end_ ? nullptr : std::memchr(in_.data() + scanned, '\n', in_end_ - scanned);
        if (lf != nullptr) {
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - in_.data());
            std::string line(in_.data() + in_begin_, end - in_begin_);
            in_begin_ = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > max_line_length)
                throw base::Failure(message_line_too_long, base::FailureKind::network);
            return line;
        }
        if (in_end_ - in_begin_ > max_line_length + 1)
            throw base::Failure(message_line_too_long, base::FailureKind::network);
        scanned = in_end_;
        std::size_t consumed = in_begin_;
        try {
            if (fill() == 0) return std::nullopt;
        } catch (const SocketFailure& failure) {
            // A broken connection with part of a line received reads as a closed one.
            if (is_break(failure.number()) && in_end_ > in_begin_)
                throw base::Failure(message_connection_closed, base::FailureKind::network);
            throw;
        }
        scanned -= consumed - in_begin_; // fill() may have moved the unread bytes to the front
    }
}

std::string HttpClient::read_required_line() {
    auto line = read_line();
    if (!line) throw base::Failure(message_connection_closed, base::FailureKind::network);
    return *std::move(line);
}

// Header lines up to the first empty one; a line that begins with a blank or a tab continues
// the previous header. For the response's own headers a close ends them; trailers must be whole.
Headers HttpClient::read_headers(bool trailers) {
    Headers headers;
    for (;;) {
        auto line = trailers ? std::optional<std::string>(read_required_line()) : read_line();
        if (!line || line->empty()) return headers;
        if (line->front() == ' ' || line->front() == '\t') {
            if (!headers.empty()) {
                headers.back().second += ' ';
                headers.back().second += base::trim(*line);
            }
            continue;
        }
        std::size_t colon = line->find(':');
        if (colon == std::string::npos) continue;
        headers.emplace_back(std::string(base::trim(std::string_view(*line).substr(0, colon))),
                             std::string(base::trim(std::string_view(*line).substr(colon + 1))));
    }
}

void HttpClient::read_body(Response& response, base::ByteBuffer& body) {
    const std::string* transfer = find_header(response.headers, "Transfer-Encoding");
    if (transfer != nullptr && base::contains_ignoring_case(*transfer, "chunked"))
        return read_chunked(response, body);
    auto length = content_length(response.headers);
    if (length && *length > 0) {
        body.reserve(body.size() +
                     static_cast<std::size_t>(std::min<std::uint64_t>(*length, max_upfront_reservation)));
        return read_length(*length, body);
    }
    if (length) return; // Content-Length: 0
    response.read_to_close = true;
    read_to_close(body);
}

std::size_t HttpClient::take_buffered(char* out, std::size_t max) {
    std::size_t n = std::min(max, in_end_ - in_begin_);
    if (n == 0) return 0;
    std::memcpy(out, in_.data() + in_begin_, n);
    in_begin_ += n;
    return n;
}

// Exactly `length` bytes. A server that closes or breaks the connection before all of them
// have come fails the request: a cut-off body is never passed on as the whole.
void HttpClient::read_length(std::uint64_t length, base::ByteBuffer& body) {
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, body_block));
        auto space = body.writable(want);
        std::size_t n = take_buffered(space.data(), want);
        if (n == 0) {
            n = connection_.receive(space.data(), want, timeouts_.read);
            if (n == 0) throw base::Failure(message_connection_closed, base::FailureKind::network);
        }
        body.commit(n);
        length -= n;
    }
}

void HttpClient::read_chunked(Response& response, base::ByteBuffer& body) {
    // State: expecting a size line; then `size` bytes of data and the line break after them;
    // a size of 0 (or one that is not hexadecimal) ends the chunks, then the trailer lines.
    for (;;) {
        std::uint64_t size = chunk_size(read_required_line());
        if (size == 0) break;
        read_length(size, body);
        read_required_line();
    }
    for (auto& trailer : read_headers(true))
        response.headers.push_back(std::move(trailer));
}

// Until the server closes the connection; a broken connection ends the body the same way.
void HttpClient::read_to_close(base::ByteBuffer& body) {
    for (;;) {
        auto space = body.writable(receive_block);
        std::size_t n = take_buffered(space.data(), space.size());
        if (n == 0) {
            try {
                n = connection_.receive(space.data(), std::min(space.size(), body_block), timeouts_.read);
            } catch (const SocketFailure& failure) {
                if (is_break(failure.number())) return;
                throw;
            }
            if (n == 0) return;
        }
        body.commit(n);
    }
}

} // namespace kolbrin::net
