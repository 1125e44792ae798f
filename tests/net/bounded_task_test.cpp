// Work on a thread of its own, polled without waiting: done with its outcome, or overdue at its
// bound with the stage it had reached, the thread then left to end by itself.
#include "net/bounded_task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kolbrin::net {
namespace {

using namespace std::chrono_literals;

TEST(BoundedTask, DoneWithItsOutcomeOrOverdueAtItsStage) {
    // Work that ends: its failure comes back to the poller.
    BoundedTask failing([](std::atomic<int>&) { throw std::runtime_error("revoked"); });
    while (failing.poll(1h) == BoundedTask::State::running)
        std::this_thread::yield();
    EXPECT_EQ(failing.poll(1h), BoundedTask::State::done);
    EXPECT_THROW(failing.rethrow(), std::runtime_error);

    // Work that holds (a server that never answers): overdue at the bound, at the stage it reached;
    // released afterwards, its thread ends on its own state, this object long gone.
    auto release = std::make_shared<std::atomic<bool>>(false);
    {
        BoundedTask holding([release](std::atomic<int>& stage) {
            stage = 1;
            while (!*release)
                std::this_thread::sleep_for(1ms);
        });
        EXPECT_EQ(holding.poll(1h), BoundedTask::State::running);
        while (holding.stage() != 1)
            std::this_thread::yield();
        EXPECT_EQ(holding.poll(0ms), BoundedTask::State::overdue);
        EXPECT_EQ(holding.stage(), 1);
        EXPECT_NO_THROW(holding.rethrow()); // nothing to rethrow while it runs
    }
    *release = true;
}

} // namespace
} // namespace kolbrin::net
