// Portable code only.
#include "net/channel.hpp"

#include <algorithm>

#include "net/net_failure.hpp"

namespace kolbrin::net {

// Sends reads, writes and waits through the TLS session where there is one, and straight to the
// connection otherwise. A connection is opened first and start_tls may follow; closing goes the
// other way round, since the session works over the connection.
Channel::~Channel() {
    close();
}

void Channel::open(Connection connection) {
    close();
    connection_ = std::move(connection);
}

void Channel::start_tls(TlsContext& context, const Authority& server,
                        std::chrono::steady_clock::time_point deadline, const Tick& tick) {
    tls_ = context.open(connection_, server);
    while (!tls_->handshake()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw base::Failure(message_connect_timeout, base::FailureKind::network);
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on waits of zero. How the
        // wait ended does not matter: the handshake is tried again and the deadline checked after
        // it.
        const auto slice = std::min<Milliseconds>(std::chrono::ceil<Milliseconds>(deadline - now),
                                                  tick ? tick_interval : Milliseconds::max());
        connection_.wait_readable(slice);
        if (tick) tick();
    }
}

void Channel::send_all(const char* data, std::size_t size) {
    if (tls_)
        tls_->send_all(data, size);
    else
        connection_.send_all(data, size);
}

bool Channel::wait_readable(Milliseconds timeout) {
    // Input the session already holds no longer shows on the socket, where waiting could last the
    // whole timeout.
    if (tls_ && tls_->holds_input()) return true;
    return connection_.wait_readable(timeout);
}

std::optional<std::size_t> Channel::read_now(char* data, std::size_t size) {
    if (tls_) return tls_->read(data, size);
    return connection_.receive(data, size, Milliseconds(0));
}

Connection::State Channel::poll_now() {
    if (tls_ && tls_->holds_input()) return Connection::State::data_waiting;
    return connection_.poll_now();
}

void Channel::close() {
    if (tls_ && connection_.is_open()) tls_->close();
    tls_.reset();
    connection_.close();
}

} // namespace kolbrin::net
