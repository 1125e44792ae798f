// Portable code only: what a Connection does the same on every platform; the rest is in
// socket_posix.cpp and socket_win32.cpp.
#include "net/socket.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include "net/socket_waits.hpp"

namespace kolbrin::net {

Connection::~Connection() {
    close();
}

Connection::Connection(Connection&& other) noexcept : handle_(other.handle_) {
    other.handle_ = invalid;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = invalid;
    }
    return *this;
}

std::uint32_t resolve_while_ticking(const std::string& host, Resolver resolve, const Tick& tick) {
    if (!tick) return resolve(host);
    std::packaged_task<std::uint32_t()> lookup([host, resolve] { return resolve(host); });
    std::future<std::uint32_t> answer = lookup.get_future();
    std::thread(std::move(lookup)).detach(); // owns the shared state: never waited for on leaving
    while (answer.wait_for(tick_interval) != std::future_status::ready)
        tick();
    return answer.get();
}

bool wait_while_ticking(Milliseconds timeout, const Tick& tick, const std::function<bool(Milliseconds)>& ready) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now());
        if (left <= Milliseconds(0)) return ready(Milliseconds(0));
        if (ready(tick ? std::min(left, tick_interval) : left)) return true;
        if (tick) tick();
    }
}

} // namespace kolbrin::net
