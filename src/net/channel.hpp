// Portable code only: what an exchange reads and writes, a connection either plain or inside a
// TLS session, with one way to wait for both.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "net/socket.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"

namespace kolbrin::net {

class Channel {
public:
    Channel() = default;
    ~Channel();
    // A TLS session holds on to the connection: a channel does not move.
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool is_open() const { return connection_.is_open(); }
    bool is_secure() const { return tls_ != nullptr; }
    // The connection below: a tunnel is set up on it before TLS starts.
    Connection& connection() { return connection_; }

    // Takes a new connection, closing the one before.
    void open(Connection connection);
    // The TLS handshake with `server` over the connection, by `deadline`, ticking while it waits.
    void start_tls(TlsContext& context, const Authority& server,
                   std::chrono::steady_clock::time_point deadline, const Tick& tick);

    void send_all(const char* data, std::size_t size);
    // Waits up to `timeout` for something to read: true when read_now may find it.
    bool wait_readable(Milliseconds timeout);
    // Reads what is there without waiting: bytes, 0 once the peer closed, nullopt when nothing
    // whole came yet.
    std::optional<std::size_t> read_now(char* data, std::size_t size);
    // Without waiting: whether the peer has sent something or closed (a kept connection).
    Connection::State poll_now();

    // Ends the TLS session politely where there is one, and closes the connection.
    void close();

private:
    Connection connection_;
    std::unique_ptr<TlsSession> tls_;
};

} // namespace kolbrin::net
