// Portable code only.
#include "net/bounded_task.hpp"

#include <thread>

namespace kolbrin::net {

BoundedTask::BoundedTask(std::function<void(std::atomic<int>& stage)> work)
    : shared_(std::make_shared<Shared>()), started_(std::chrono::steady_clock::now()) {
    // The thread holds the shared state, not this object: given up, it may outlive it.
    std::thread([shared = shared_, work = std::move(work)] {
        try {
            work(shared->stage);
        } catch (...) {
            shared->failure = std::current_exception();
        }
        shared->done.store(true, std::memory_order_release);
    }).detach();
}

BoundedTask::State BoundedTask::poll(std::chrono::steady_clock::duration bound) const {
    if (shared_->done.load(std::memory_order_acquire)) return State::done;
    return std::chrono::steady_clock::now() - started_ >= bound ? State::overdue : State::running;
}

void BoundedTask::rethrow() const {
    if (shared_->done.load(std::memory_order_acquire) && shared_->failure)
        std::rethrow_exception(shared_->failure);
}

int BoundedTask::stage() const {
    return shared_->stage.load(std::memory_order_acquire);
}

} // namespace kolbrin::net
