// A loopback HTTP peer for tests: it plays a script per connection (receive a request, send
// exact bytes, pause, close, reset) and records what it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "net/url.hpp"

namespace kolbrin::test_support {

struct Step {
    enum class Kind { receive_request, receive_bytes, send, pause, call, close, reset };
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds pause{0};
    std::size_t count = 0;
    std::function<void()> action;

    // A request up to its empty line, recorded.
    static Step receive() { return {Kind::receive_request}; }
    // Exactly `count` bytes (a SOCKS exchange), recorded as one request.
    static Step receive_bytes(std::size_t count) { return {Kind::receive_bytes, {}, {}, count}; }
    static Step send(std::string bytes) { return {Kind::send, std::move(bytes)}; }
    static Step wait(std::chrono::milliseconds ms) { return {Kind::pause, {}, ms}; }
    // Runs `action` on the server's thread at this point of the script (moving a test's clock).
    static Step run(std::function<void()> action) { return {Kind::call, {}, {}, 0, std::move(action)}; }
    static Step close() { return {Kind::close}; }
    static Step reset() { return {Kind::reset}; }
};
using Script = std::vector<Step>;

class ScriptedServer {
public:
    // One script per connection, in the order the connections arrive. A connection whose script
    // ends without close or reset stays open until the server is destroyed. It listens on
    // 127.0.0.1, or on ::1 alone.
    explicit ScriptedServer(std::vector<Script> connections, bool ipv6 = false);
    ~ScriptedServer();

    // As a server setting, and as its parts.
    std::string host() const { return address().text(); }
    net::Authority address() const { return {ipv6_ ? "::1" : "127.0.0.1", listener_.port()}; }
    std::uint16_t port() const { return listener_.port(); }

    // Waits until the scripts of the first `n` connections have been played.
    void wait_for_scripts(std::size_t n);
    // Every request received, in order, as raw bytes.
    std::vector<std::string> requests();
    std::size_t connections_accepted();

private:
    void run();

    net::Listener listener_;
    bool ipv6_;
    std::vector<Script> scripts_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::size_t accepted_ = 0;
    std::size_t played_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace kolbrin::test_support
