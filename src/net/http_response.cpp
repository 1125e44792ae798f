// Portable code only.
#include "net/http_response.hpp"

#include <algorithm>
#include <cstring>

#include "base/failure.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "net/net_failure.hpp"

namespace kolbrin::net {
namespace {

constexpr std::size_t receive_block = 64 * 1024;
// Largest single receive straight into the body buffer.
constexpr std::size_t body_block = 1024 * 1024;

[[noreturn]] void fail(const char* message) {
    throw base::Failure(message, base::FailureKind::network);
}

// A chunk-size line: the part before the first ";", trimmed, as hexadecimal; 0 when it is not one.
std::uint64_t chunk_size(std::string_view line) {
    return base::parse_hex(base::trim(line.substr(0, line.find(';')))).value_or(0);
}

// Content-Length as a non-negative decimal number (saturating: an absurd length still is one);
// nullopt when absent or not a number.
std::optional<std::uint64_t> content_length(const Headers& headers) {
    const std::string* value = find_header(headers, "Content-Length");
    if (value == nullptr) return std::nullopt;
    return base::parse_decimal_saturating(base::trim(*value));
}

// Whether the comma-separated list holds `token`, in any case.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (base::equals_ignoring_case(base::trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (base::equals_ignoring_case(n, name)) return &v;
    return nullptr;
}

int status_code(std::string_view status_line) {
    std::size_t first = status_line.find(' ');
    if (first == std::string_view::npos) return -1;
    std::string_view field = status_line.substr(first + 1);
    field = base::trim(field.substr(0, field.find(' ')));
    if (field.size() > 9) return -1;
    const auto code = base::parse_decimal(field, base::LeadingZeros::allowed);
    return code ? static_cast<int>(*code) : -1;
}

namespace {

// Decimal digits as a number, at most 19 of them (below 2^63); nullopt otherwise.
std::optional<std::uint64_t> decimal(std::string_view digits) {
    if (digits.size() > 19) return std::nullopt;
    return base::parse_decimal(digits, base::LeadingZeros::allowed);
}

} // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = base::trim(value);
    constexpr std::string_view unit = "bytes ";
    if (value.size() < unit.size() || !base::equals_ignoring_case(value.substr(0, unit.size()), unit))
        return std::nullopt;
    value.remove_prefix(unit.size());
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    const auto first = decimal(value.substr(0, dash));
    const auto last = decimal(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const std::string_view complete = value.substr(slash + 1);
    if (complete != "*") {
        range.complete = decimal(complete);
        if (!range.complete || range.last >= *range.complete) return std::nullopt;
    }
    return range;
}

bool ResponseHead::allows_reuse() const {
    const std::string* connection = find_header(headers, "Connection");
    const std::string* proxy_connection = find_header(headers, "Proxy-Connection");
    if ((connection != nullptr && has_token(*connection, "close")) ||
        (proxy_connection != nullptr && has_token(*proxy_connection, "close")))
        return false;
    // "HTTP/" major "." minor, as RFC 9112 writes the version: one digit each.
    std::string_view version = std::string_view(status_line).substr(0, status_line.find(' '));
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !base::is_digit(version[5]) ||
        version[6] != '.' || !base::is_digit(version[7]))
        return false;
    if (version[5] > '1' || (version[5] == '1' && version[7] >= '1')) return true;
    return version == "HTTP/1.0" && connection != nullptr && has_token(*connection, "keep-alive");
}

ResponseReader::ResponseReader(ByteSource& source, const ResponseLimits& limits, std::vector<char>& buffer,
                               bool confirmed_end)
    : source_(source), limits_(limits), in_(buffer), confirmed_end_(confirmed_end) {}

// Receives more into the line buffer; 0 when the server has closed the connection.
std::size_t ResponseReader::fill() {
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    if (in_.size() - in_end_ < receive_block) {
        if (in_begin_ > 0) std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
        if (in_.size() - in_end_ < receive_block) in_.resize(in_end_ + receive_block);
    }
    std::size_t n = source_.receive(in_.data() + in_end_, in_.size() - in_end_);
    in_end_ += n;
    received_ += n;
    return n;
}

// The next line without its line feed (and a carriage return before it); nullopt when the
// server closed the connection before the line was complete.
std::optional<std::string> ResponseReader::read_line() {
    std::size_t scanned = in_begin_;
    for (;;) {
        const void* lf =
            scanned == in_end_ ? nullptr : std::memchr(in_.data() + scanned, '\n', in_end_ - scanned);
        if (lf != nullptr) {
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - in_.data());
            std::string line(in_.data() + in_begin_, end - in_begin_);
            consumed_ += end + 1 - in_begin_;
            in_begin_ = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > max_line_length) fail(message_line_too_long);
            return line;
        }
        if (in_end_ - in_begin_ > max_line_length + 1) fail(message_line_too_long);
        scanned = in_end_;
        std::size_t consumed = in_begin_;
        try {
            if (fill() == 0) return std::nullopt;
        } catch (const base::Failure& failure) {
            // A broken connection with part of a line received reads as a closed one.
            if (failure.kind() == base::FailureKind::connection_lost && in_end_ > in_begin_)
                throw ConnectionClosedFailure();
            throw;
        }
        scanned -= consumed - in_begin_; // fill() may have moved the unread bytes to the front
    }
}

std::string ResponseReader::read_required_line() {
    auto line = read_line();
    if (!line) throw ConnectionClosedFailure();
    return *std::move(line);
}

ResponseHead ResponseReader::read_head() {
    ResponseHead head;
    for (int interims = 0;; ++interims) {
        const std::uint64_t start = consumed_;
        head.status_line = read_required_line();
        head.headers.clear();
        read_header_lines(head.headers, false, start);
        head.code = status_code(head.status_line);
        // Every 1xx but 101 is interim (RFC 9110, 15.2): 100 Continue, 102, 103 Early Hints and
        // any later one. 101 switches protocols, which this client never asks for, so it is
        // final, and fails as a status other than success.
        const bool interim = head.code >= 100 && head.code <= 199 && head.code != 101;
        if (!interim) return head;
        if (interims == limits_.max_interim_responses) fail(message_too_many_interim_responses);
    }
}

// Header lines up to the first empty one; a line that begins with a blank or a tab continues
// the previous header. For the response's own headers a close ends them; trailers must be whole.
// `start` is where the block began, its status line included.
void ResponseReader::read_header_lines(Headers& headers, bool trailers, std::uint64_t start) {
    for (std::size_t lines = 0;;) {
        auto line = trailers ? std::optional<std::string>(read_required_line()) : read_line();
        if (consumed_ - start > limits_.max_head_size) fail(message_head_too_large);
        if (!line || line->empty()) return;
        if (++lines > limits_.max_head_lines) fail(message_too_many_header_lines);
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

void ResponseReader::read_body(ResponseHead& head, base::ByteBuffer& body, std::uint64_t max_body) {
    body_start_ = consumed_;
    max_body_ = max_body;
    // The buffer never grows beyond the bound, and one byte: a body read to the close shows
    // itself too large by a byte arriving beyond it.
    body.set_limit(body.size() + static_cast<std::size_t>(std::min<std::uint64_t>(max_body, SIZE_MAX / 2)) +
                   1);
    const std::string* transfer = find_header(head.headers, "Transfer-Encoding");
    if (transfer != nullptr && base::contains_ignoring_case(*transfer, "chunked"))
        return read_chunked(head, body);
    auto length = content_length(head.headers);
    if (length && *length > 0) {
        if (*length > max_body) throw BodyTooLargeFailure();
        body.reserve(body.size() +
                     static_cast<std::size_t>(std::min<std::uint64_t>(*length, max_upfront_reservation)));
        return read_length(*length, body);
    }
    if (length) return; // Content-Length: 0
    read_to_close_ = true;
    read_until_close(body);
}

std::optional<std::uint64_t> ResponseReader::announced_length(const ResponseHead& head) {
    const std::string* transfer = find_header(head.headers, "Transfer-Encoding");
    if (transfer != nullptr && base::contains_ignoring_case(*transfer, "chunked")) return std::nullopt;
    return content_length(head.headers);
}

// How many more bytes the body may take.
std::uint64_t ResponseReader::body_room() const {
    const std::uint64_t used = consumed_ - body_start_;
    return used >= max_body_ ? 0 : max_body_ - used;
}

std::size_t ResponseReader::take_buffered(char* out, std::size_t max) {
    std::size_t n = std::min(max, in_end_ - in_begin_);
    if (n == 0) return 0;
    std::memcpy(out, in_.data() + in_begin_, n);
    in_begin_ += n;
    consumed_ += n;
    return n;
}

// Exactly `length` bytes. A server that closes or breaks the connection before all of them
// have come fails the request: a cut-off body is never passed on as the whole.
void ResponseReader::read_length(std::uint64_t length, base::ByteBuffer& body) {
    if (length > body_room()) throw BodyTooLargeFailure();
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, body_block));
        auto space = body.writable(want);
        std::size_t n = take_buffered(space.data(), want);
        if (n == 0) {
            n = source_.receive(space.data(), want);
            if (n == 0) throw ConnectionClosedFailure();
            received_ += n;
            consumed_ += n;
        }
        body.commit(n);
        length -= n;
    }
}

void ResponseReader::read_chunked(ResponseHead& head, base::ByteBuffer& body) {
    // State: expecting a size line; then `size` bytes of data and the line break after them;
    // a size of 0 (or one that is not hexadecimal) ends the chunks, then the trailer lines.
    // The size lines and line breaks count against the body's bound as well: a stream of
    // chunk extensions must not run on for ever.
    for (;;) {
        std::uint64_t size = chunk_size(read_required_line());
        if (consumed_ - body_start_ > max_body_) throw BodyTooLargeFailure();
        if (size == 0) break;
        read_length(size, body);
        read_required_line();
        if (consumed_ - body_start_ > max_body_) throw BodyTooLargeFailure();
    }
    read_header_lines(head.headers, true, consumed_);
}

// Until the server closes the connection; a broken connection ends the body the same way, unless
// the end must be confirmed: then a cut is a failure, never a body taken whole.
void ResponseReader::read_until_close(base::ByteBuffer& body) {
    for (;;) {
        // One byte more than there is room for: arriving, it shows the body to be too large.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(body_block, body_room() + 1));
        auto space = body.writable(want);
        std::size_t n = take_buffered(space.data(), want);
        if (n == 0) {
            try {
                n = source_.receive(space.data(), want);
            } catch (const base::Failure& failure) {
                if (failure.kind() != base::FailureKind::connection_lost) throw;
                if (confirmed_end_) throw CutResponseFailure();
                return;
            }
            if (n == 0) return;
            received_ += n;
            consumed_ += n;
        }
        body.commit(n);
        if (consumed_ - body_start_ > max_body_) throw BodyTooLargeFailure();
    }
}

} // namespace kolbrin::net
