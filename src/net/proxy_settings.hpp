// The proxy settings of the system (proxy_settings_posix.cpp, proxy_settings_win32.cpp).
#pragma once

#include "net/proxy.hpp"
#include "net/socket.hpp"

namespace kolbrin::net {

// How long a proxy script, or the auto-detection of one, may take to name a proxy.
inline constexpr Milliseconds proxy_script_deadline{5000};

// The route the user's settings give for a request of `url`. POSIX: the environment as curl
// reads it (environment_route). Windows: the Internet settings: a proxy script or the
// auto-detection of one, asked about the URL through WinHTTP in a child process of the updater's
// own (run_proxy_script_child) that is ended when proxy_script_deadline passes, `tick` called
// meanwhile; where it names none or fails, the manual proxy unless the bypass list names the
// server. Direct where nothing is set. Throws the setting's failure for a proxy it cannot use.
Route system_route(const Url& url, const Tick& tick);

#ifdef _WIN32
// The switch that starts the updater's image as the child that evaluates a proxy script.
inline constexpr const char* proxy_script_switch = "--proxy-script";
// The child's whole run: the question from its standard input (auto-detection "1" or "0", the
// script's URL, the request's URL, a line each), WinHTTP's answer to its standard output
// ("PROXY", the proxy list and the bypass list; "DIRECT"; or "NONE"). Returns the exit code.
int run_proxy_script_child();
#endif

} // namespace kolbrin::net
