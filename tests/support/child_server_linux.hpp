// Linux only: the helper servers the tests start as children (python's http.server and the relays
// of tests/support, nginx, tinyproxy): each on a loopback port of its own, ended with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kolbrin::test_support {

// A loopback port that is free at the moment.
std::uint16_t free_port();

// `argv` run as a child in `folder` (the test's own where empty), found on the PATH, its standard
// output on the null device and its errors appended to `errors` (the null device where empty);
// ended (SIGTERM) and reaped with the object.
class ChildServer {
public:
    explicit ChildServer(const std::vector<std::string>& argv, const std::filesystem::path& folder = {},
                         const std::filesystem::path& errors = {});
    ~ChildServer();
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
    bool started() const { return pid_ > 0; }
    // Waits, bounded (about five seconds), until `port` on 127.0.0.1 accepts connections.
    static bool listening(std::uint16_t port);
    // Started, and listening on `port`.
    bool serves(std::uint16_t port) const { return started() && listening(port); }

private:
    pid_t pid_ = -1;
};

} // namespace kolbrin::test_support
