// The proxy settings of the system (proxy_settings_posix.cpp, proxy_settings_win32.cpp).
#pragma once

#include "net/proxy.hpp"
#include "net/socket.hpp"

namespace kolbrin::net {

// How long a proxy script, or the auto-detection of one, may take to name a proxy.
inline constexpr Milliseconds proxy_script_deadline{5000};

// The route the user's settings give for requests to `server`. POSIX: the environment as curl
// reads it (environment_route). Windows: the Internet settings: a proxy script or the
// auto-detection of one, asked through WinHTTP on a helper thread for at most
// proxy_script_deadline with `tick` called meanwhile, and where it names none or fails, the
// manual proxy unless the bypass list names the server. Direct where nothing is set.
Route system_route(const Authority& server, const Tick& tick);

} // namespace kolbrin::net
