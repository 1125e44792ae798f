// Portable code only: what a Connection does the same on every platform; the rest is in
// socket_posix.cpp and socket_win32.cpp.
#include "net/socket.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "base/failure.hpp"
#include "net/net_failure.hpp"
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

std::vector<Address> resolve_within(const std::string& host, std::uint16_t port, Resolver resolve,
                                    std::chrono::steady_clock::time_point deadline, const Tick& tick) {
    std::packaged_task<std::vector<Address>()> lookup([host, port, resolve] { return resolve(host, port); });
    std::future<std::vector<Address>> answer = lookup.get_future();
    std::thread(std::move(lookup)).detach(); // owns the shared state: never waited for on leaving
    for (;;) {
        const auto left = std::chrono::ceil<Milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= Milliseconds(0)) {
            if (answer.wait_for(Milliseconds(0)) == std::future_status::ready) break;
            throw base::Failure(message_connect_timeout, base::FailureKind::network);
        }
        if (answer.wait_for(tick ? std::min(left, tick_interval) : left) == std::future_status::ready) break;
        if (tick) tick();
    }
    return answer.get();
}

bool wait_while_ticking(Milliseconds timeout, const Tick& tick,
                        const std::function<bool(Milliseconds)>& ready) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now());
        if (left <= Milliseconds(0)) return ready(Milliseconds(0));
        if (ready(tick ? std::min(left, tick_interval) : left)) return true;
        if (tick) tick();
    }
}

// Every address of the host, tried in the order of RFC 8305 ("Happy Eyeballs"), the families
// taking turns: an attempt begins, and the next one begins connect_stagger later, or at once when the one
// before has failed; the first to connect wins and the others are closed. The time-out holds for
// the whole. When every address failed, the failure is that of the last one tried.
Connection Connection::connect(const std::string& host, std::uint16_t port, Milliseconds timeout,
                               const Tick& tick) {
    using Clock = std::chrono::steady_clock;
    // The time-out holds from the name lookup on.
    const auto deadline = Clock::now() + timeout;
    const std::vector<Address> addresses =
        interleave_families(resolve_within(host, port, connect_steps::resolver(), deadline, tick),
                            [](const Address& a) { return connect_steps::ip_of(a).size() == 16; });
    std::vector<connect_steps::Handle> pending;
    std::vector<std::size_t> pending_address; // the index of the address each pending one tries
    std::vector<int> failures(addresses.size(), 0);
    std::size_t next = 0;
    auto next_start = Clock::now();
    const auto close_pending = [&] {
        for (const auto h : pending)
            connect_steps::close(h);
    };
    try {
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) throw base::Failure(message_connect_timeout, base::FailureKind::network);
            if (next < addresses.size() && (pending.empty() || now >= next_start)) {
                try {
                    pending.push_back(connect_steps::start(addresses[next]));
                    pending_address.push_back(next);
                } catch (const SocketFailure& f) {
                    failures[next] = f.number();
                }
                ++next;
                next_start = now + connect_stagger;
                continue;
            }
            if (pending.empty()) {
                // Every address tried and failed: the failure of the last one.
                std::size_t last = addresses.size();
                while (last > 0 && failures[last - 1] == 0)
                    --last;
                throw SocketFailure(last > 0 ? failures[last - 1] : 10061);
            }
            auto slice = std::chrono::ceil<Milliseconds>(deadline - now);
            if (next < addresses.size())
                slice = std::min(slice, std::chrono::ceil<Milliseconds>(next_start - now));
            if (tick) slice = std::min(slice, tick_interval);
            if (const auto done = connect_steps::wait_any(pending, std::max(slice, Milliseconds(0)))) {
                const auto [index, error] = *done;
                const connect_steps::Handle h = pending[index];
                const std::size_t address = pending_address[index];
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
                pending_address.erase(pending_address.begin() + static_cast<std::ptrdiff_t>(index));
                if (error == 0) {
                    close_pending();
                    connect_steps::finish(h);
                    return Connection(h);
                }
                connect_steps::close(h);
                failures[address] = error;
                next_start = Clock::now(); // the next one begins at once
                continue;
            }
            if (tick) tick();
        }
    } catch (...) {
        close_pending();
        throw;
    }
}

} // namespace kolbrin::net
