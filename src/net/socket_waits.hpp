// Portable code only: what both socket implementations share, and the steps of a connect that
// each of them provides (socket_posix.cpp, socket_win32.cpp) for the portable connect.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/socket.hpp"

namespace kolbrin::net {

// One address of a host, with the port: the bytes of the platform's sockaddr_in or sockaddr_in6.
using Address = std::vector<char>;

// Every address of `host` (a name, an IPv4 or an IPv6 address) for TCP on `port`, of both
// families, in the order the platform's resolver gives them; throws SocketFailure.
using Resolver = std::vector<Address> (*)(const std::string& host, std::uint16_t port);

// `resolve(host, port)` on a short-lived helper thread of its own (the systems offer no portable
// way to ask the resolver without blocking), waited for until `deadline` with `tick` called
// meanwhile. When the deadline passes first (the connect time-out message) or the tick throws,
// the helper is left to finish alone and its answer is dropped.
std::vector<Address> resolve_within(const std::string& host, std::uint16_t port, Resolver resolve,
                                    std::chrono::steady_clock::time_point deadline, const Tick& tick);

// The addresses in the order RFC 8305 (section 4) tries them: the resolver's order within each
// family, the families taking turns, beginning with the family of the first address. So one
// family whose addresses do not answer costs a stagger, not every address of it.
template <class T, class IsSecondFamily>
std::vector<T> interleave_families(const std::vector<T>& addresses, IsSecondFamily is_other) {
    if (addresses.empty()) return {};
    const bool first = is_other(addresses.front());
    std::vector<T> mine, others, out;
    for (const T& a : addresses)
        (is_other(a) == first ? mine : others).push_back(a);
    for (std::size_t i = 0; i < mine.size() || i < others.size(); ++i) {
        if (i < mine.size()) out.push_back(mine[i]);
        if (i < others.size()) out.push_back(others[i]);
    }
    return out;
}

// Waits until `ready(slice)` is true or `timeout` has passed, asking in slices of at most
// tick_interval with a tick between; false on time-out.
bool wait_while_ticking(Milliseconds timeout, const Tick& tick,
                        const std::function<bool(Milliseconds)>& ready);

// The platform's steps of connecting to several addresses at once.
namespace connect_steps {

using Handle = std::uintptr_t;
Resolver resolver();
// The address's bytes without the port: 4 of an IPv4 address, 16 of an IPv6 one.
std::string ip_of(const Address& address);
// A socket that has begun connecting to `address` without waiting; throws SocketFailure when
// the connect fails at once.
Handle start(const Address& address);
// Waits at most `slice` until one of `attempts` is done: its index and its socket number, 0 when
// it connected; nullopt when none was done in time.
std::optional<std::pair<std::size_t, int>> wait_any(const std::vector<Handle>& attempts, Milliseconds slice);
// A connected socket made ready for the exchange (blocking again, no delay).
void finish(Handle handle);
void close(Handle handle);

} // namespace connect_steps

} // namespace kolbrin::net
