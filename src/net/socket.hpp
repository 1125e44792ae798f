// Portable interface to the platform's TCP sockets (socket_posix.cpp, socket_win32.cpp).
// Every error leaves here as SocketFailure with a Windows Sockets number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kolbrin::net {

using Milliseconds = std::chrono::milliseconds;

// Called at least every tick_interval while a connection waits (for the resolver, the connect,
// data), so that the caller's window stays alive; what it throws ends the wait.
using Tick = std::function<void()>;
inline constexpr Milliseconds tick_interval{100};
// How long a connect to one address goes on alone before the next address is tried as well.
inline constexpr Milliseconds connect_stagger{250};

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resolves `host` (a name, an IPv4 or an IPv6 address) for both families through the system
    // resolver on a helper thread, and connects to the first of its addresses that answers,
    // trying them as RFC 8305 has it: the families taking turns, each connect_stagger after the
    // one before. `timeout` bounds the whole, the name lookup included. Fails with the socket
    // number of the resolver or of the last address tried, or with the connect time-out message.
    // With a `tick`, the waits are cut into slices with a tick between them.
    static Connection connect(const std::string& host, std::uint16_t port, Milliseconds timeout,
                              const Tick& tick = {});

    bool is_open() const { return handle_ != invalid; }

    // Sends all bytes, failing with the socket number.
    void send_all(const char* data, std::size_t size);

    // Waits up to `timeout` for data and reads at most `size` bytes; 0 means the peer closed
    // the connection in order. Fails with the socket number, or the read time-out message.
    std::size_t receive(char* data, std::size_t size, Milliseconds timeout);

    // Reads what is there without waiting: at most `size` bytes, 0 when the peer closed the
    // connection in order, nullopt when nothing has come. Fails with the socket number.
    std::optional<std::size_t> receive_now(char* data, std::size_t size);

    // Waits up to `timeout` for data or the peer's close; false when the time passed first.
    bool wait_readable(Milliseconds timeout);

    // Without waiting: what the connection holds now.
    enum class State { idle, data_waiting, closed };
    State poll_now();

    void close();
    // Closes with a reset instead of an orderly shutdown (the peer sees 10054).
    void reset();

private:
    friend class Listener;
    using Handle = std::uintptr_t;
    static constexpr Handle invalid = ~Handle{0};
    explicit Connection(Handle h) : handle_(h) {}
    Handle handle_ = invalid;
};

// A listening socket on 127.0.0.1 (or ::1) with a port of the system's choosing, for local servers.
class Listener {
public:
    explicit Listener(bool ipv6 = false);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    // Waits up to `timeout` for a connection; an unopened Connection when none came.
    Connection accept(Milliseconds timeout);
    void close();

private:
    Connection::Handle handle_;
    std::uint16_t port_ = 0;
};

} // namespace kolbrin::net
