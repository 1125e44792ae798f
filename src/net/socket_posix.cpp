// POSIX only: BSD sockets, with errno and resolver codes mapped onto Windows Sockets numbers.
#include "net/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "net/net_failure.hpp"
#include "net/socket_waits.hpp"

namespace kolbrin::net {
namespace {

// Carries out the connect steps, the data exchange and the local listener on BSD sockets. For a
// connect, resolve_all delivers raw socket addresses, start opens a non-blocking socket for each
// attempt, wait_any reports the first one decided and finish turns the winner into a blocking
// socket. From then on receive, wait_readable and accept wait in wait_for before they touch the
// socket. Failed system calls mostly end in fail_errno, which translates errno through the table
// below into a SocketFailure.
struct ErrnoNumber {
    int errno_value;
    int number;
};

// Several errno values may share a number, so the mapping cannot be reversed: EPIPE and ECONNRESET
// both give 10054, so sending to a peer that has gone reads as a reset.
constexpr ErrnoNumber errno_numbers[] = {
    {EINTR, 10004},         {EBADF, 10009},        {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},        {EMFILE, 10024},       {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},
    {EALREADY, 10037},      {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053},  {ECONNRESET, 10054},   {EPIPE, 10054},           {ENOBUFS, 10055},
    {ENOMEM, 10055},        {EISCONN, 10056},      {ENOTCONN, 10057},        {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},  {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
};

// The Windows Sockets number for an errno value; errno values without one keep their own number.
int socket_number(int errno_value) {
    for (const auto& e : errno_numbers)
        if (e.errno_value == errno_value) return e.number;
    return errno_value;
}

// Takes the value as a parameter instead of reading errno, so that a caller can save it before a
// cleanup call overwrites it.
[[noreturn]] void fail_errno(int errno_value) {
    throw SocketFailure(socket_number(errno_value));
}

// getaddrinfo's codes as the Windows resolver reports them (WSAHOST_NOT_FOUND and its kin).
[[noreturn]] void fail_resolver(int code, int errno_value) {
    switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        throw SocketFailure(11001);
    case EAI_AGAIN:
        throw SocketFailure(11002);
    case EAI_MEMORY:
        throw SocketFailure(10055);
    // Here the reason is in errno, not in the code. fail_errno does not return, so control cannot
    // fall into the default case.
    case EAI_SYSTEM:
        fail_errno(errno_value);
    default:
        throw SocketFailure(11003);
    }
}

int as_fd(std::uintptr_t handle) {
    return static_cast<int>(handle);
}

// Waits for `events`; false when the time-out passed first.
bool wait_for(int fd, short events, Milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        // Any event counts, POLLERR and POLLHUP included. True therefore means that the next call
        // has something to report, be it data, a close or an error, not that data is there.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) fail_errno(errno);
    }
}

// Blocks in getaddrinfo, which is why resolve_within runs it on a helper thread; what it throws
// reaches the caller through the future.
std::vector<Address> resolve_all(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a fixed type and protocol the resolver may list the same address once for each
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) { // AI_ADDRCONFIG hides loopback-only families
        hints.ai_flags = 0;
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    }
    if (rc != 0) fail_resolver(rc, errno);
    std::vector<Address> addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
            addresses.emplace_back(reinterpret_cast<const char*>(a->ai_addr),
                                   reinterpret_cast<const char*>(a->ai_addr) + a->ai_addrlen);
    ::freeaddrinfo(found);
    // Never hands back an empty list: a host with addresses of other families only counts as not
    // found.
    if (addresses.empty()) throw SocketFailure(11001);
    return addresses;
}

} // namespace

namespace connect_steps {

Resolver resolver() {
    return resolve_all;
}

// The length doubles as the family mark: Connection::connect takes 16 bytes to mean IPv6 when it
// interleaves. Whatever is not AF_INET6 is read as IPv4, which holds because resolve_all keeps
// just these two families.
std::string ip_of(const Address& address) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.data());
    if (sa->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.data());
        return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), 16);
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.data());
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
}

// The caller owns the returned socket; after a failure nothing is left open. A connect that
// succeeds at once takes the same way as one in progress, since wait_any then finds it writable
// with error 0.
Handle start(const Address& address) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.data());
    const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) fail_errno(errno);
    if (::connect(fd, sa, static_cast<socklen_t>(address.size())) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        fail_errno(error);
    }
    return static_cast<Handle>(fd);
}

// The slice must not be negative, because poll would then wait without limit; the portable connect
// raises it to at least 0.
std::optional<std::pair<std::size_t, int>> wait_any(const std::vector<Handle>& attempts, Milliseconds slice) {
    std::vector<pollfd> watched;
    for (const Handle h : attempts)
        watched.push_back({as_fd(h), POLLOUT, 0});
    for (;;) {
        const int r = ::poll(watched.data(), watched.size(), static_cast<int>(slice.count()));
        if (r == 0) return std::nullopt;
        if (r < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno);
        }
        break;
    }
    // Reports one attempt per call, the lowest index first. Others decided at the same moment show
    // up again in the next poll.
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].revents == 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        // A failed connect wakes poll just as a successful one does, so only SO_ERROR tells them
        // apart: a refused one yields ECONNREFUSED, returned as 10061.
        if (::getsockopt(watched[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        return std::pair{i, error == 0 ? 0 : socket_number(error)};
    }
    return std::nullopt;
}

// Blocking mode must come back, since send_all and receive treat EWOULDBLOCK as a failure and
// would throw 10035.
void finish(Handle handle) {
    const int fd = as_fd(handle);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void close(Handle handle) {
    ::close(as_fd(handle));
}

} // namespace connect_steps

void Connection::send_all(const char* data, std::size_t size) {
    while (size > 0) {
        // May take only part of the data: of 1000 bytes with 600 accepted, the loop goes on with
        // the last 400. MSG_NOSIGNAL turns the SIGPIPE of a closed connection, which by default
        // ends the process, into EPIPE.
        ssize_t n = ::send(as_fd(handle_), data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Returns after the first successful read, which may bring fewer bytes than asked for. `size` must
// be above 0, or the result 0 could not be told from the peer's close.
std::size_t Connection::receive(char* data, std::size_t size, Milliseconds timeout) {
    if (!wait_for(as_fd(handle_), POLLIN, timeout))
        throw base::Failure(message_read_timeout, base::FailureKind::read_timeout);
    for (;;) {
        ssize_t n = ::recv(as_fd(handle_), data, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail_errno(errno);
    }
}

std::optional<std::size_t> Connection::receive_now(char* data, std::size_t size) {
    for (;;) {
        // The flag makes this one call non-blocking and leaves the socket itself blocking for the
        // other methods.
        ssize_t n = ::recv(as_fd(handle_), data, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) fail_errno(errno);
    }
}

bool Connection::wait_readable(Milliseconds timeout) {
    return wait_for(as_fd(handle_), POLLIN, timeout);
}

Connection::State Connection::poll_now() {
    pollfd p{as_fd(handle_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return State::idle;
    char byte;
    // POLLIN also announces a close, so a byte is peeked at to decide; it stays queued for the
    // next receive.
    ssize_t n = ::recv(as_fd(handle_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return State::data_waiting;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return State::idle;
    // Both an orderly close (0) and an error such as a reset end here; nothing is thrown.
    return State::closed;
}

void Connection::close() {
    if (handle_ != invalid) ::close(as_fd(handle_));
    // Makes a second close, or the destructor after it, do nothing; the system may have given the
    // old descriptor number to another file by then.
    handle_ = invalid;
}

void Connection::reset() {
    if (handle_ == invalid) return;
    // Lingering switched on with zero seconds makes the close drop unsent data and send a reset,
    // so it must be set before close().
    linger l{1, 0};
    ::setsockopt(as_fd(handle_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

Listener::Listener(bool ipv6) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) fail_errno(errno);
    // Stored before anything else can fail, because the error path below closes through handle_.
    handle_ = static_cast<Connection::Handle>(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    auto* bound = ipv6 ? reinterpret_cast<sockaddr*>(&address6) : reinterpret_cast<sockaddr*>(&address);
    socklen_t length = ipv6 ? sizeof address6 : sizeof address;
    // The port is still 0 at bind, so the system picks one, and getsockname writes it back into
    // the same structure. On failure the socket is closed by hand, as no destructor runs for an
    // object whose constructor throws.
    if (::bind(fd, bound, length) != 0 || ::listen(fd, 16) != 0 || ::getsockname(fd, bound, &length) != 0) {
        int e = errno;
        close();
        fail_errno(e);
    }
    port_ = ntohs(ipv6 ? address6.sin6_port : address.sin_port);
}

Listener::~Listener() {
    close();
}

Connection Listener::accept(Milliseconds timeout) {
    if (!wait_for(as_fd(handle_), POLLIN, timeout)) return Connection();
    // The new socket is blocking, as send_all and receive need. Close-on-exec is asked for again
    // because it is not inherited from the listener.
    int fd = ::accept4(as_fd(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail_errno(errno);
    return Connection(static_cast<Connection::Handle>(fd));
}

// Connections already accepted stay open, since each owns a descriptor of its own.
void Listener::close() {
    if (handle_ != Connection::invalid) ::close(as_fd(handle_));
    handle_ = Connection::invalid;
}

} // namespace kolbrin::net
