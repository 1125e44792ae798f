// Portable code only: what both socket implementations share, and the steps of a connect that
// each of them provides (socket_posix.cpp, socket_win32.cpp) for the portable connect.
#pragma once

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

// `resolve(host, port)`, on a helper thread when there is a tick to call meanwhile. When the tick
// throws, the helper is left to finish on its own and its answer is dropped.
std::vector<Address> resolve_while_ticking(const std::string& host, std::uint16_t port, Resolver resolve,
                                           const Tick& tick);

// Waits until `ready(slice)` is true or `timeout` has passed, asking in slices of at most
// tick_interval with a tick between; false on time-out.
bool wait_while_ticking(Milliseconds timeout, const Tick& tick,
                        const std::function<bool(Milliseconds)>& ready);

// The platform's steps of connecting to several addresses at once.
namespace connect_steps {

using Handle = std::uintptr_t;
Resolver resolver();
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
