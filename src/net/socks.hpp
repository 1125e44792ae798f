// Portable code only: the client side of a SOCKS5 proxy (RFC 1928), with the user/password
// authentication of RFC 1929: the connection to the proxy becomes a tunnel to the origin server,
// over which the request then goes as it would go directly.
#pragma once

#include <chrono>

#include "net/proxy.hpp"
#include "net/socket.hpp"

namespace kolbrin::net {

// Over `connection`, open to the SOCKS5 proxy `proxy`, asks for a tunnel to `target`: offering
// no authentication, and user/password where the proxy URL holds credentials. The target's name
// goes to the proxy (socks5h), or is resolved here and its first address sent (socks5); an
// address goes as one. Fails (kind network) with what the proxy refused, or with the connect
// time-out message when `deadline` passes first; `tick` is called meanwhile.
void open_socks5_tunnel(Connection& connection, const Proxy& proxy, const Authority& target,
                        std::chrono::steady_clock::time_point deadline, const Tick& tick);

} // namespace kolbrin::net
