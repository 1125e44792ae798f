// Portable code only: reading one HTTP/1.1 response (status line, headers, body framing) from a
// byte source, within a bound on every part of it. The client feeds it from its connection, the
// fuzzer from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.hpp"

namespace kolbrin::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (in any case), or null.
const std::string* find_header(const Headers& headers, std::string_view name);

// Lines of the status, headers and chunk sizes longer than this fail.
inline constexpr std::size_t max_line_length = 16384;
// What an announced Content-Length may reserve before any byte has arrived; beyond it the
// buffer grows with what actually comes.
inline constexpr std::size_t max_upfront_reservation = std::size_t{256} << 20;

struct ResponseLimits {
    // A response's head: its status line and header lines with their line breaks; the same
    // bounds hold for the trailer lines of a chunked body.
    std::size_t max_head_size = 64 * 1024;
    std::size_t max_head_lines = 100; // header lines, the status line not counted
    // Interim responses (1xx but 101) before the final one.
    int max_interim_responses = 10;
};

// Where a response's bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes into `data`; 0 when the peer has closed the connection. Waiting and
    // its time-outs are the source's own; failures leave as exceptions.
    virtual std::size_t receive(char* data, std::size_t size) = 0;
};

struct ResponseHead {
    std::string status_line; // as received, 7-bit
    int code = -1;           // -1 when the status line holds none
    Headers headers;

    // Whether the connection may carry another request after this response: HTTP/1.1 unless
    // "Connection: close", HTTP/1.0 only with "Connection: keep-alive", anything else never.
    bool allows_reuse() const;
};

// The status code: the second blank-separated field, trimmed, as a decimal integer; else -1.
int status_code(std::string_view status_line);

// A Content-Range of a 206 (RFC 9110, 14.4): "bytes FIRST-LAST/COMPLETE", the complete length
// "*" where the server does not know it.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete;
    bool operator==(const ContentRange&) const = default;
};
// nullopt for anything but that form with FIRST <= LAST < COMPLETE.
std::optional<ContentRange> parse_content_range(std::string_view value);

class ResponseReader {
public:
    // `buffer` holds bytes received but not yet consumed between calls; the reader starts it empty.
    // `confirmed_end`: the source tells an orderly end (0, a TLS close_notify) from a connection
    // cut off (a failure of kind connection_lost), and a body that ends with the connection counts
    // only when its end was orderly: on a TLS connection an attacker on the path can cut it
    // anywhere with a bare TCP end. Elsewhere a connection's end ends such a body either way.
    ResponseReader(ByteSource& source, const ResponseLimits& limits, std::vector<char>& buffer,
                   bool confirmed_end = false);

    // The final response's status line and headers; interim responses (1xx but 101) are read and
    // dropped.
    // A close in the middle of the headers ends them.
    ResponseHead read_head();

    // The body by the head's framing (chunked, Content-Length, or up to the close), appended to
    // `body`. The body as it arrives, chunk framing included, may take `max_body` bytes;
    // beyond, or when Content-Length announces more, it fails with message_body_too_large
    // before anything is reserved or read. Trailer lines join the head's headers.
    void read_body(ResponseHead& head, base::ByteBuffer& body, std::uint64_t max_body);

    // The body's length as the head announces it (Content-Length, not chunked); nullopt when it
    // does not.
    static std::optional<std::uint64_t> announced_length(const ResponseHead& head);
    // Bytes received and not yet consumed.
    std::size_t buffered() const { return in_end_ - in_begin_; }

    // Whether the body ended with the close of the connection.
    bool read_to_close() const { return read_to_close_; }
    // Bytes taken from the source so far.
    std::uint64_t received() const { return received_; }

private:
    std::size_t fill();
    std::optional<std::string> read_line();
    std::string read_required_line();
    void read_header_lines(Headers& headers, bool trailers, std::uint64_t start);
    void read_chunked(ResponseHead& head, base::ByteBuffer& body);
    void read_length(std::uint64_t length, base::ByteBuffer& body);
    void read_until_close(base::ByteBuffer& body);
    std::size_t take_buffered(char* out, std::size_t max);
    std::uint64_t body_room() const;

    ByteSource& source_;
    const ResponseLimits& limits_;
    std::vector<char>& in_; // received, not yet consumed: in_[in_begin_, in_end_)
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t consumed_ = 0;   // bytes of the response taken out of the buffer
    std::uint64_t body_start_ = 0; // consumed_ when the body began
    std::uint64_t max_body_ = 0;
    bool read_to_close_ = false;
    bool confirmed_end_ = false;
};

} // namespace kolbrin::net
