// Portable code only: work on a thread of its own, polled without waiting and given up after a
// bound. The caller goes on meanwhile (a TLS handshake's loop keeps the window alive), and a call
// into the system that ignores its own time-outs (a revocation server that holds the connection)
// can hold only that thread, which is left to end by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace kolbrin::net {

class BoundedTask {
public:
    // Starts `work`, which tells how far it has come through the stage it is handed.
    explicit BoundedTask(std::function<void(std::atomic<int>& stage)> work);

    enum class State { running, done, overdue };
    // Done once the work has ended (rethrow() gives its failure); overdue once `bound` has passed
    // since the start with the work still running (stage() says where it stands).
    State poll(std::chrono::steady_clock::duration bound) const;
    void rethrow() const;
    int stage() const;

private:
    struct Shared {
        std::atomic<bool> done{false};
        std::atomic<int> stage{0};
        std::exception_ptr failure;
    };
    std::shared_ptr<Shared> shared_;
    std::chrono::steady_clock::time_point started_;
};

} // namespace kolbrin::net
