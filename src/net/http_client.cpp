// Portable code only.
#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "net/charset.hpp"
#include "net/net_failure.hpp"
#include "net/socks.hpp"

namespace kolbrin::net {
namespace {

using Clock = std::chrono::steady_clock;

// The connection as the response reader's source, keeping the exchange's clocks: no wait lasts
// longer than the read time-out without a byte, the head must be complete by its deadline, and
// a body must keep above its floor of speed. Bytes that trickle in therefore cannot hold the
// run for ever, while a slow honest line still finishes. Every wait is cut into slices of
// tick_interval, the sink told between them.
class TimedSource : public ByteSource {
public:
    TimedSource(Channel& connection, const HttpLimits& limits, TransferSink& sink)
        : connection_(connection), limits_(limits), sink_(sink) {}

    // At the request: the head's deadline starts.
    void start_head() {
        in_head_ = true;
        head_deadline_ = limits_.now() + limits_.head;
    }
    // After the head: the body's speed is measured over windows from here; `buffered` of its
    // bytes came with the head.
    void start_body(std::optional<std::uint64_t> expected, std::uint64_t buffered) {
        in_head_ = false;
        window_end_ = limits_.now() + limits_.body_window;
        window_bytes_ = 0;
        transfer_.expected = expected;
        transfer_.received = expected ? std::min(buffered, *expected) : buffered;
        report(true);
    }
    // The body is complete: `received` bytes of it.
    void finish_body(std::uint64_t received) {
        transfer_.received = received;
        report(true);
    }

    std::size_t receive(char* data, std::size_t size) override {
        const auto read_deadline = limits_.now() + limits_.read;
        for (;;) {
            // Silence is judged first: no byte within the read time-out has broken the transfer
            // off (a download goes on from there); the floor of speed is for a trickle that
            // still moves, judged as its bytes arrive.
            const auto now = limits_.now();
            if (now >= read_deadline)
                throw base::Failure(message_read_timeout, base::FailureKind::read_timeout);
            if (in_head_ && now >= head_deadline_)
                throw base::Failure(message_head_timeout, base::FailureKind::network);
            const auto until =
                std::min({read_deadline, in_head_ ? head_deadline_ : read_deadline, now + tick_interval});
            if (connection_.wait_readable(std::chrono::ceil<Milliseconds>(until - now))) {
                // A TLS record may come in parts, or carry no data: the wait goes on.
                const std::optional<std::size_t> got = connection_.read_now(data, size);
                if (!got) continue;
                const std::size_t n = *got;
                window_bytes_ += n;
                if (!in_head_) {
                    transfer_.received += n;
                    check_floor();
                }
                report(false);
                return n;
            }
            report(false);
        }
    }

private:
    // At the end of each window of the body: fewer bytes in it than the floor fail.
    void check_floor() {
        const auto now = limits_.now();
        if (now < window_end_) return;
        if (window_bytes_ < limits_.body_floor)
            throw base::Failure(message_transfer_too_slow, base::FailureKind::network);
        window_end_ = now + limits_.body_window;
        window_bytes_ = 0;
    }

    // Tells the sink: always when `now` is asked for, else at most twice a tick interval.
    void report(bool now) {
        const auto t = Clock::now();
        if (!now && t - last_report_ < tick_interval / 2) return;
        last_report_ = t;
        Transfer shown = transfer_;
        if (shown.expected) shown.received = std::min(shown.received, *shown.expected);
        sink_.progress(shown);
    }

    Channel& connection_;
    const HttpLimits& limits_;
    TransferSink& sink_;
    bool in_head_ = false;
    Clock::time_point head_deadline_{};
    Clock::time_point window_end_{};
    std::uint64_t window_bytes_ = 0;
    Transfer transfer_;
    Clock::time_point last_report_{};
};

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

// The proxy's credentials as a header line (Basic), empty where it has none.
std::string proxy_authorization(const Proxy& proxy) {
    if (!proxy.has_credentials()) return {};
    const std::string credentials = proxy.user + ":" + proxy.password;
    return "Proxy-Authorization: Basic " +
           base::base64_encode(std::vector<std::uint8_t>(credentials.begin(), credentials.end())) + "\r\n";
}

// The clock the cookie store judges expiry by.
UnixTime now() {
    return static_cast<UnixTime>(std::time(nullptr));
}

} // namespace

void TransferSink::progress(const Transfer&) {}
void TransferSink::exchanged(const ExchangeReport&) {}

namespace {

// The headers that ask for the rest of a body.
Headers range_request(const Resume* resume) {
    Headers extra;
    if (resume == nullptr || resume->from == 0) return extra;
    extra.emplace_back("Range", "bytes=" + std::to_string(resume->from) + "-");
    if (!resume->validator.empty()) extra.emplace_back("If-Range", resume->validator);
    return extra;
}

// What of a successful response's body to keep, and where its bytes count from: the whole body
// (recorded for a later resumption), or the rest exactly as asked. Returns the bytes held before
// this response's body that count towards it.
std::uint64_t take_resumption(const ResponseHead& head, base::ByteBuffer& body, Resume* resume) {
    if (resume == nullptr) return 0;
    if (resume->from > 0 && head.code == 206) {
        // The rest, exactly: from where it broke off to the end of the same length.
        const std::string* value = find_header(head.headers, "Content-Range");
        const auto range = value ? parse_content_range(*value) : std::nullopt;
        if (!range || range->first != resume->from || range->complete != resume->total ||
            range->last + 1 != resume->total ||
            ResponseReader::announced_length(head) != *resume->total - resume->from)
            throw base::Failure("Die Fortsetzung des Downloads passt nicht zum Begonnenen: " +
                                    head.status_line + (value ? ", Content-Range: " + *value : std::string()),
                                base::FailureKind::http_status);
        return resume->from;
    }
    if (resume->from > 0 && head.code != 200)
        throw base::Failure("Die Fortsetzung des Downloads passt nicht zum Begonnenen: " + head.status_line,
                            base::FailureKind::http_status);
    // The whole body (again): what was held goes, and this response is the one a later part must
    // continue.
    body.truncate(body.size() - resume->from);
    resume->from = 0;
    resume->total = ResponseReader::announced_length(head);
    resume->validator.clear();
    if (const std::string* etag = find_header(head.headers, "ETag"); etag && !etag->starts_with("W/"))
        resume->validator = *etag;
    else if (const std::string* modified = find_header(head.headers, "Last-Modified"))
        resume->validator = *modified;
    return 0;
}

} // namespace

HttpClient::HttpClient(HttpLimits limits, RouteFinder find_route, std::shared_ptr<TlsContext> tls)
    : limits_(limits), find_route_(std::move(find_route)), tls_(std::move(tls)) {}

const Route& HttpClient::route_to(const Url& url, TransferSink& sink) {
    const std::string text = url.server.origin() + url.target;
    for (const auto& [known, route] : routes_)
        if (known == text) return route;
    Route route;
    if (find_route_) route = find_route_(url, [&sink] { sink.progress(Transfer{}); });
    routes_.emplace_back(text, std::move(route));
    return routes_.back().second;
}

std::string HttpClient::get_text(const Url& url, std::uint64_t max_body, TransferSink& sink) {
    base::ByteBuffer body;
    ResponseHead head = exchange(url, body, max_body, sink);
    const std::string* type = find_header(head.headers, "Content-Type");
    return body_to_text(body.view(), type ? std::optional<std::string_view>(*type) : std::nullopt);
}

void HttpClient::get(const Url& url, base::ByteBuffer& body, std::uint64_t max_body, TransferSink& sink,
                     Resume* resume) {
    exchange(url, body, max_body, sink, resume);
}

ResponseHead HttpClient::exchange(const Url& url, base::ByteBuffer& body, std::uint64_t max_body,
                                  TransferSink& sink, Resume* resume) {
    const auto started = Clock::now();
    const Headers extra = range_request(resume);
    try {
        const Route route = route_to(url, sink);
        const bool kept = prepare_connection(url.server, route, sink);
        for (int attempt = 1;; ++attempt) {
            TimedSource source(connection_, limits_, sink);
            // Over TLS a body framed by the connection's end counts only after close_notify.
            ResponseReader reader(source, limits_.response, in_, url.server.is_https());
            ResponseHead head;
            try {
                send_request(url, route, extra);
                source.start_head();
                head = reader.read_head();
            } catch (const base::Failure& failure) {
                // The server gave up the kept connection before this request reached it: the
                // GET goes once more, on a new connection, as browsers do.
                if (!kept || attempt > 1 || reader.received() > 0 ||
                    failure.kind() != base::FailureKind::connection_lost)
                    throw;
                connection_.close();
                prepare_connection(url.server, route, sink);
                continue;
            }

            for (const auto& [name, value] : head.headers)
                if (base::equals_ignoring_case(name, "Set-Cookie"))
                    cookies_.receive(value, url.server.host, path_of(url.target), now());

            const bool success = head.code >= 200 && head.code <= 299;
            const bool has_body = success ? head.code != 204 : head.code != 304 && head.code >= 200;
            // The bytes held of a body this response continues count towards it, in its bound and
            // its progress.
            const std::uint64_t held = success ? take_resumption(head, body, resume) : 0;
            max_body -= std::min(max_body, held);
            const std::size_t body_before = body.size();
            const auto announced = success ? reader.announced_length(head) : std::nullopt;
            source.start_body(announced ? std::optional(*announced + held) : std::nullopt,
                              held + reader.buffered());
            base::ByteBuffer failure_body;
            if (success && has_body) {
                reader.read_body(head, body, max_body);
                source.finish_body(held + body.size() - body_before);
            } else if (has_body) {
                // The status line is the failure; an oversized body is cut off, not a failure of its own.
                try {
                    reader.read_body(head, failure_body, std::min(max_body, max_failure_body));
                } catch (const base::Failure& failure) {
                    if (failure.kind() != base::FailureKind::too_large) throw;
                    connection_.close();
                }
            }
            if (reader.read_to_close() || !head.allows_reuse()) connection_.close();
            sink.exchanged({url.target, route ? std::optional(route->text()) : std::nullopt, head.status_line,
                            success ? body.size() - body_before : failure_body.size(), kept && attempt == 1,
                            attempt, std::chrono::duration_cast<Milliseconds>(Clock::now() - started)});

            if (!success) {
                const std::string* type = find_header(head.headers, "Content-Type");
                throw HttpStatusFailure(
                    head.status_line, head.code,
                    body_to_text(failure_body.view(),
                                 type ? std::optional<std::string_view>(*type) : std::nullopt));
            }
            return head;
        }
    } catch (const HttpStatusFailure&) {
        throw;
    } catch (...) {
        // The transport broke or the response could not be read to its end: the connection
        // cannot carry another request.
        connection_.close();
        throw;
    }
}

// Opens a connection unless the one kept from an earlier exchange can serve; true when it does.
bool HttpClient::prepare_connection(const Authority& server, const Route& route, TransferSink& sink) {
    // A kept connection serves only the same server by the same way.
    if (connection_.is_open() && (server != connected_to_ || route != connected_route_)) connection_.close();
    if (connection_.is_open()) {
        // Has the server closed the kept connection in the meantime? Data it sent unasked is
        // dropped; a TLS session's own records (session tickets) are taken in passing.
        try {
            auto state = connection_.poll_now();
            char scratch[4096];
            while (state == net::Connection::State::data_waiting) {
                const auto got = connection_.read_now(scratch, sizeof scratch);
                if (got && *got == 0) break;
                state = connection_.poll_now();
            }
            if (state != net::Connection::State::idle) connection_.close();
        } catch (const base::Failure&) {
            connection_.close();
        }
    }
    if (connection_.is_open()) return true;
    const auto tick = [&sink] { sink.progress(Transfer{}); };
    const auto deadline = Clock::now() + limits_.connect;
    try {
        const Authority& peer = route ? route->server : server;
        connection_.open(net::Connection::connect(peer.host, peer.port, limits_.connect, tick));
        if (route && route->is_tunnel())
            open_socks5_tunnel(connection_.connection(), *route, server, deadline, tick);
        else if (route && server.is_https())
            open_http_tunnel(server, route, sink);
    } catch (const base::Failure& failure) {
        connection_.close();
        if (!route) throw;
        // A failure on the way to a proxy says which proxy; never its credentials.
        const std::string context = " (über den Proxy " + route->server.host_and_port() + ")";
        if (const auto* socket = dynamic_cast<const SocketFailure*>(&failure))
            throw SocketFailure(socket->number(), context);
        throw base::Failure(failure.message() + context, failure.kind());
    }
    if (server.is_https()) {
        try {
            if (!tls_) tls_ = TlsContext::make_system();
            connection_.start_tls(*tls_, server, deadline, tick);
        } catch (...) {
            connection_.close();
            throw;
        }
    }
    connected_to_ = server;
    connected_route_ = route;
    return false;
}

// The tunnel through an HTTP proxy to an https server (RFC 9110, 9.3.6): CONNECT with the
// server's authority, the proxy's credentials where it has them; any answer but a 2xx fails with
// its status line, and nothing may follow the answer's head before TLS begins.
void HttpClient::open_http_tunnel(const Authority& server, const Route& route, TransferSink& sink) {
    const std::string request = "CONNECT " + server.host_and_port() +
                                " HTTP/1.1\r\nHost: " + server.host_and_port() + "\r\n" +
                                proxy_authorization(*route) + "\r\n";
    connection_.send_all(request.data(), request.size());
    TimedSource source(connection_, limits_, sink);
    std::vector<char> line_buffer;
    ResponseReader reader(source, limits_.response, line_buffer);
    source.start_head();
    const ResponseHead head = reader.read_head();
    if (head.code < 200 || head.code > 299)
        throw base::Failure(head.status_line, base::FailureKind::http_status);
    if (reader.buffered() > 0)
        throw base::Failure(head.status_line + ": der Proxy sendet vor der sicheren Verbindung Daten",
                            base::FailureKind::network);
}

// Through an HTTP proxy the target is the whole URL (RFC 9112, 3.2.2), the headers are the same,
// caches on the way are told not to answer from a stored copy (a version document kept "fresh"
// by a heuristic would hide a new release), and the proxy's credentials come last. Through a
// SOCKS tunnel the request is the direct one.
void HttpClient::send_request(const Url& url, const Route& route, const Headers& extra) {
    // Inside a CONNECT tunnel the request is the direct one.
    const bool through_http_proxy = route && !route->is_tunnel() && !url.server.is_https();
    std::string request = "GET ";
    if (through_http_proxy) {
        request += "http://";
        append_ascii(request, url.server.text());
    }
    append_ascii(request, url.target);
    request += " HTTP/1.1\r\nHost: ";
    append_ascii(request, url.server.text());
    request += "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\n"
               "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    std::string cookie =
        cookies_.header_for(url.server.host, path_of(url.target), url.server.is_https(), now());
    if (!cookie.empty()) {
        request += "Cookie: ";
        append_ascii(request, cookie);
        request += "\r\n";
    }
    for (const auto& [name, value] : extra) {
        append_ascii(request, name);
        request += ": ";
        append_ascii(request, value);
        request += "\r\n";
    }
    if (through_http_proxy) request += "Cache-Control: no-cache\r\nPragma: no-cache\r\n";
    if (through_http_proxy) request += proxy_authorization(*route);
    request += "\r\n";
    connection_.send_all(request.data(), request.size()); // the whole request in one write
}

} // namespace kolbrin::net
