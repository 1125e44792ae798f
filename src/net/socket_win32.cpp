// Win32 only: Windows Sockets 2, whose error numbers are the ones the messages are keyed by.
#include "net/socket.hpp"

#include <mutex>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/failure.hpp"
#include "net/net_failure.hpp"
#include "net/socket_waits.hpp"

namespace kolbrin::net {
namespace {

void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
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
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    int r = ::select(0, write ? nullptr : &main_set, write ? &main_set : nullptr,
                     write ? &error_set : nullptr, &tv);
    if (r == SOCKET_ERROR) fail_last();
    return r > 0;
}

std::uint32_t resolve_ipv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) throw SocketFailure(rc); // already a Windows Sockets number (11001 and kin)
    const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found); // the first address only
    return address;
}

void set_blocking(SOCKET s, bool blocking) {
    u_long mode = blocking ? 0 : 1;
    if (::ioctlsocket(s, FIONBIO, &mode) != 0) fail_last();
}

} // namespace

Connection Connection::connect(const std::string& host, std::uint16_t port, Milliseconds timeout,
                               const Tick& tick) {
    start_winsock();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = resolve_while_ticking(host, resolve_ipv4, tick);
    address.sin_port = htons(port);

    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) fail_last();
    Connection c(static_cast<Handle>(s));
    set_blocking(s, false);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) fail_last();
        if (!wait_while_ticking(timeout, tick, [s](Milliseconds slice) { return wait_for(s, true, slice); }))
            throw base::Failure(message_connect_timeout, base::FailureKind::network);
        int error = 0;
        int length = sizeof error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) fail_last();
        if (error != 0) throw SocketFailure(error);
    }
    set_blocking(s, true);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return c;
}

void Connection::send_all(const char* data, std::size_t size) {
    while (size > 0) {
        int chunk = static_cast<int>(size > 0x40000000 ? 0x40000000 : size);
        int n = ::send(as_socket(handle_), data, chunk, 0);
        if (n == SOCKET_ERROR) fail_last();
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t Connection::receive(char* data, std::size_t size, Milliseconds timeout) {
    if (!wait_for(as_socket(handle_), false, timeout))
        throw base::Failure(message_read_timeout, base::FailureKind::network);
    int chunk = static_cast<int>(size > 0x40000000 ? 0x40000000 : size);
    int n = ::recv(as_socket(handle_), data, chunk, 0);
    if (n == SOCKET_ERROR) fail_last();
    return static_cast<std::size_t>(n);
}

bool Connection::wait_readable(Milliseconds timeout) {
    return wait_for(as_socket(handle_), false, timeout);
}

Connection::State Connection::poll_now() {
    if (!wait_for(as_socket(handle_), false, Milliseconds(0))) return State::idle;
    char byte;
    int n = ::recv(as_socket(handle_), &byte, 1, MSG_PEEK);
    if (n > 0) return State::data_waiting;
    return State::closed;
}

void Connection::close() {
    if (handle_ != invalid) ::closesocket(as_socket(handle_));
    handle_ = invalid;
}

void Connection::reset() {
    if (handle_ == invalid) return;
    linger l{1, 0};
    ::setsockopt(as_socket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    close();
}

Listener::Listener() {
    start_winsock();
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) fail_last();
    handle_ = static_cast<Connection::Handle>(s);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int e = ::WSAGetLastError();
        close();
        throw SocketFailure(e);
    }
    port_ = ntohs(address.sin_port);
}

Listener::~Listener() {
    close();
}

Connection Listener::accept(Milliseconds timeout) {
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
