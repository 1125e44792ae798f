// Win32 only: Windows Sockets 2, whose error numbers are the ones the messages are keyed by.
#include "net/socket.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/failure.hpp"
#include "net/net_failure.hpp"
#include "net/socket_waits.hpp"

namespace kolbrin::net {
namespace {

// Opens, drives and closes TCP sockets through Winsock. An outgoing connection passes through
// resolver, start, wait_any and finish in that order: addresses become non-blocking connects, one
// that is done is picked out, and its socket is made blocking again. From then on Connection sends
// with blocking calls and reads after select has reported the socket readable. Listener accepts on
// the loopback address and hands each accepted socket to a Connection. Winsock is started by
// whichever entry point needs it first, and its error numbers travel in SocketFailure.
void start_winsock() {
    static std::once_flag once;
    // An exception leaves the flag unset, so the next caller tries the start-up again; concurrent
    // callers wait until it has finished.
    std::call_once(once, [] {
        WSADATA data;
        // WSAStartup returns its error directly, because WSAGetLastError cannot be relied on
        // before Winsock runs.
        int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0) throw SocketFailure(rc);
    });
}

[[noreturn]] void fail_last() {
    throw SocketFailure(::WSAGetLastError());
}

SOCKET as_socket(std::uintptr_t handle) {
    return static_cast<SOCKET>(handle);
}

// Waits until the socket is readable (or, with `write`, writable or failed); false on time-out.
bool wait_for(SOCKET s, bool write, Milliseconds timeout) {
    fd_set main_set, error_set;
    FD_ZERO(&main_set);
    FD_ZERO(&error_set);
    FD_SET(s, &main_set);
    FD_SET(s, &error_set);
    timeval tv;
    // Whole seconds and the remainder in microseconds: 1500 ms becomes 1 s and 500000 µs. Zero
    // makes select a poll that returns at once.
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    // Winsock ignores the first argument. A failed non-blocking connect is signalled in the
    // exception set, not as writable, hence the second set when writing.
    int r = ::select(0, write ? nullptr : &main_set, write ? &main_set : nullptr,
                     write ? &error_set : nullptr, &tv);
    if (r == SOCKET_ERROR) fail_last();
    return r > 0;
}

std::vector<Address> resolve_all(const std::string& host, std::uint16_t port) {
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) throw SocketFailure(rc); // already a Windows Sockets number (11001 and kin)
    std::vector<Address> addresses;
    // Each kept entry is copied as the raw bytes of its sockaddr, so the result outlives the list
    // freed below.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
            addresses.emplace_back(reinterpret_cast<const char*>(a->ai_addr),
                                   reinterpret_cast<const char*>(a->ai_addr) + a->ai_addrlen);
    ::freeaddrinfo(found);
    // A lookup can succeed and still leave neither IPv4 nor IPv6; it then fails like an unknown
    // host, so callers get at least one address.
    if (addresses.empty()) throw SocketFailure(11001);
    return addresses;
}

void set_blocking(SOCKET s, bool blocking) {
    // FIONBIO takes the opposite sense: non-zero means non-blocking.
    u_long mode = blocking ? 0 : 1;
    if (::ioctlsocket(s, FIONBIO, &mode) != 0) fail_last();
}

} // namespace

namespace connect_steps {

Resolver resolver() {
    return resolve_all;
}

// The raw address in network byte order. Its length, 16 or 4 bytes, is what tells the caller the
// family.
std::string ip_of(const Address& address) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.data());
    if (sa->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.data());
        return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), 16);
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.data());
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
}

// Begins a connect and returns without waiting for its outcome, which wait_any reports. The caller
// owns the returned handle and must close it.
Handle start(const Address& address) {
    start_winsock();
    const auto* sa = reinterpret_cast<const sockaddr*>(address.data());
    SOCKET s = ::WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) fail_last();
    u_long non_blocking = 1;
    // A non-blocking connect normally ends in WSAEWOULDBLOCK, which means under way, not failed.
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0 ||
        (::connect(s, sa, static_cast<int>(address.size())) != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)) {
        // Saved first, since closesocket may overwrite the thread's last error.
        const int error = ::WSAGetLastError();
        ::closesocket(s);
        throw SocketFailure(error);
    }
    return static_cast<Handle>(s);
}

// A connect is done when its socket is writable (connected) or in the exception set (failed).
std::optional<std::pair<std::size_t, int>> wait_any(const std::vector<Handle>& attempts, Milliseconds slice) {
    // select overwrites the sets with its results, so they are filled anew on each call.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const Handle h : attempts) {
        FD_SET(as_socket(h), &writable);
        FD_SET(as_socket(h), &failed);
    }
    timeval tv;
    tv.tv_sec = static_cast<long>(slice.count() / 1000);
    tv.tv_usec = static_cast<long>((slice.count() % 1000) * 1000);
    const int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r == SOCKET_ERROR) fail_last();
    // The slice passed with no attempt decided; the caller may wait again with the same handles.
    if (r == 0) return std::nullopt;
    // Gives the index of the first decided attempt in list order, with error 0 for connected.
    // Others that are ready too stay open and show up in a later call.
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const SOCKET s = as_socket(attempts[i]);
        if (!FD_ISSET(s, &writable) && !FD_ISSET(s, &failed)) continue;
        int error = 0;
        int length = sizeof error;
        // SO_ERROR holds the outcome of the connect, since the call itself returned long before.
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
            error = ::WSAGetLastError();
        // A socket in the exception set must not be reported with 0, which would read as
        // connected.
        if (error == 0 && FD_ISSET(s, &failed)) error = WSAECONNREFUSED;
        return std::pair{i, error};
    }
    return std::nullopt;
}

// Call once the connect has succeeded: send_all counts on a blocking socket, and TCP_NODELAY lets
// small writes go out without waiting for earlier ones to be acknowledged.
void finish(Handle handle) {
    const SOCKET s = as_socket(handle);
    set_blocking(s, true);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void close(Handle handle) {
    ::closesocket(as_socket(handle));
}

} // namespace connect_steps

void Connection::send_all(const char* data, std::size_t size) {
    while (size > 0) {
        // send takes an int, so a call is capped at 1 GiB; a larger buffer goes out over several
        // passes.
        int chunk = static_cast<int>(size > 0x40000000 ? 0x40000000 : size);
        int n = ::send(as_socket(handle_), data, chunk, 0);
        if (n == SOCKET_ERROR) fail_last();
        // send may accept fewer bytes than asked for; the loop continues after those it took.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Returns as soon as some bytes are there, possibly fewer than `size`. For a non-zero `size`, 0
// means that the peer has closed its side.
std::size_t Connection::receive(char* data, std::size_t size, Milliseconds timeout) {
    if (!wait_for(as_socket(handle_), false, timeout))
        throw base::Failure(message_read_timeout, base::FailureKind::read_timeout);
    int chunk = static_cast<int>(size > 0x40000000 ? 0x40000000 : size);
    int n = ::recv(as_socket(handle_), data, chunk, 0);
    if (n == SOCKET_ERROR) fail_last();
    return static_cast<std::size_t>(n);
}

// nullopt means nothing has arrived yet, while 0 means closed: a closed connection also counts as
// readable.
std::optional<std::size_t> Connection::receive_now(char* data, std::size_t size) {
    if (!wait_for(as_socket(handle_), false, Milliseconds(0))) return std::nullopt;
    return receive(data, size, Milliseconds(0));
}

bool Connection::wait_readable(Milliseconds timeout) {
    return wait_for(as_socket(handle_), false, timeout);
}

Connection::State Connection::poll_now() {
    if (!wait_for(as_socket(handle_), false, Milliseconds(0))) return State::idle;
    char byte;
    // MSG_PEEK leaves the byte in the queue for the next receive. Both an orderly end (0) and an
    // error count as closed.
    int n = ::recv(as_socket(handle_), &byte, 1, MSG_PEEK);
    if (n > 0) return State::data_waiting;
    return State::closed;
}

void Connection::close() {
    if (handle_ != invalid) ::closesocket(as_socket(handle_));
    // Marking the handle invalid makes a second close harmless, which matters because Windows may
    // reuse the number for another socket.
    handle_ = invalid;
}

void Connection::reset() {
    if (handle_ == invalid) return;
    // Lingering on with zero seconds makes the following close abort the connection with a reset
    // and drop unsent data.
    linger l{1, 0};
    ::setsockopt(as_socket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    close();
}

Listener::Listener(bool ipv6) {
    start_winsock();
    SOCKET s = ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) fail_last();
    handle_ = static_cast<Connection::Handle>(s);
    // The port stays 0, so bind lets the system choose a free one; getsockname then writes it back
    // into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    auto* bound = ipv6 ? reinterpret_cast<sockaddr*>(&address6) : reinterpret_cast<sockaddr*>(&address);
    int length = ipv6 ? sizeof address6 : sizeof address;
    if (::bind(s, bound, length) != 0 || ::listen(s, 16) != 0 || ::getsockname(s, bound, &length) != 0) {
        int e = ::WSAGetLastError();
        // The destructor does not run when a constructor throws, so the socket is closed here,
        // after its error was saved.
        close();
        throw SocketFailure(e);
    }
    port_ = ntohs(ipv6 ? address6.sin6_port : address.sin_port);
}

Listener::~Listener() {
    close();
}

Connection Listener::accept(Milliseconds timeout) {
    // A time-out is no failure: it yields a default-constructed Connection.
    if (!wait_for(as_socket(handle_), false, timeout)) return Connection();
    SOCKET s = ::accept(as_socket(handle_), nullptr, nullptr);
    if (s == INVALID_SOCKET) fail_last();
    return Connection(static_cast<Connection::Handle>(s));
}

void Listener::close() {
    if (handle_ != Connection::invalid) ::closesocket(as_socket(handle_));
    handle_ = Connection::invalid;
}

} // namespace kolbrin::net
