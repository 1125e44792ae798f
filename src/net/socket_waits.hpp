// Portable code only: the waits both socket implementations cut into slices with a tick between.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/socket.hpp"

namespace kolbrin::net {

// The first IPv4 address of `host` (network byte order) by the platform's resolver; throws
// SocketFailure.
using Resolver = std::uint32_t (*)(const std::string& host);

// `resolve(host)`, on a helper thread when there is a tick to call meanwhile. When the tick
// throws, the helper is left to finish on its own and its answer is dropped.
std::uint32_t resolve_while_ticking(const std::string& host, Resolver resolve, const Tick& tick);

// Waits until `ready(slice)` is true or `timeout` has passed, asking in slices of at most
// tick_interval with a tick between; false on time-out.
bool wait_while_ticking(Milliseconds timeout, const Tick& tick, const std::function<bool(Milliseconds)>& ready);

} // namespace kolbrin::net
