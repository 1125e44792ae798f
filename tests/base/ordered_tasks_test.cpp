// Tasks on worker threads whose outcome does not depend on the timing: the failure of the first
// failing task in the sequence wins, whichever failed first in time, and every task before it
// still runs. Interleavings are forced through the shared control, not by waiting.
#include "base/ordered_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kolbrin::base {
namespace {

using namespace std::chrono_literals;

struct Failed {
    std::size_t index;
};

// Spins until `index` is abandoned, i.e. until a task at or before it has failed.
void wait_until_abandoned(const TaskControl& control, std::size_t index) {
    for (;;) {
        try {
            control.checkpoint(index);
        } catch (const TaskAbandoned&) {
            return;
        }
        std::this_thread::yield();
    }
}

std::vector<std::size_t> reversed(std::size_t n) {
    std::vector<std::size_t> order(n);
    std::iota(order.rbegin(), order.rend(), std::size_t{0});
    return order;
}

TEST(OrderedTasks, TheFirstFailureInTheSequenceWinsWhateverFailedFirst) {
    // Tasks 2 and 6 fail; the workers take the tasks from the end, so 6 starts first. In one
    // case 6 fails first and 2 must replace it, in the other 2 fails first and 6 must not.
    for (const bool later_fails_first : {true, false}) {
        std::mutex mutex;
        std::set<std::size_t> ran;
        std::size_t reported = 99;
        try {
            OrderedTasks::run(
                reversed(8), 2,
                [&](std::size_t index, unsigned worker, const TaskControl& control) {
                    EXPECT_LT(worker, 2u);
                    {
                        const std::lock_guard<std::mutex> lock(mutex);
                        ran.insert(index);
                    }
                    if (index == 6) {
                        if (!later_fails_first) wait_until_abandoned(control, 3);
                        throw Failed{6};
                    }
                    if (index == 2) {
                        if (later_fails_first) wait_until_abandoned(control, 7);
                        throw Failed{2};
                    }
                },
                {}, 1ms);
        } catch (const Failed& f) {
            reported = f.index;
        }
        EXPECT_EQ(reported, 2u) << later_fails_first;
        // Everything before the reported failure ran: its outcome could have been earlier still.
        for (std::size_t i = 0; i <= 2; ++i)
            EXPECT_TRUE(ran.count(i)) << i << " " << later_fails_first;
    }
}

TEST(OrderedTasks, TheCallingThreadAloneRunsInSequenceAndStopsAtTheFirstFailure) {
    std::vector<std::size_t> ran;
    int watched = 0;
    EXPECT_THROW(OrderedTasks::run(
                     reversed(5), 0,
                     [&](std::size_t index, unsigned worker, const TaskControl& control) {
                         EXPECT_EQ(worker, 0u);
                         ran.push_back(index);
                         control.checkpoint(index); // runs the watch on this thread
                         if (index == 2) throw Failed{index};
                     },
                     [&] { ++watched; }, 1ms),
                 Failed);
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(watched, 3);
}

TEST(OrderedTasks, WhatTheWatchThrowsStopsEveryTask) {
    for (const unsigned threads : {0u, 1u, 2u, 4u}) {
        std::atomic<unsigned> started{0};
        std::atomic<unsigned> abandoned{0};
        EXPECT_THROW(OrderedTasks::run(
                         reversed(6), threads,
                         [&](std::size_t index, unsigned, const TaskControl& control) {
                             ++started;
                             try {
                                 for (;;) { // endless unless stopped
                                     control.checkpoint(index);
                                     std::this_thread::yield();
                                 }
                             } catch (const TaskAbandoned&) {
                                 ++abandoned;
                                 throw;
                             }
                         },
                         [&] { // the user closes the window once every worker is busy
                             if (started.load() == std::max(threads, 1u)) throw std::runtime_error("closed");
                         },
                         1ms),
                     std::runtime_error)
            << threads;
        // Each worker ended its task, and started no other; on the calling thread the watch's
        // own exception ended the only task.
        EXPECT_EQ(started.load(), std::max(threads, 1u)) << threads;
        EXPECT_EQ(abandoned.load(), threads) << threads;
    }
}

TEST(OrderedTasks, EveryTaskRunsOnceAndTheWatchSeesTheEnd) {
    for (const unsigned threads : {0u, 1u, 3u}) {
        std::vector<std::atomic<int>> runs(50);
        std::atomic<int> done{0};
        int seen_at_last_watch = -1;
        OrderedTasks::run(
            reversed(runs.size()), threads,
            [&](std::size_t index, unsigned, const TaskControl&) {
                ++runs[index];
                ++done;
            },
            [&] { seen_at_last_watch = done.load(); }, 1ms);
        for (std::size_t i = 0; i < runs.size(); ++i)
            EXPECT_EQ(runs[i].load(), 1) << i << " " << threads;
        EXPECT_EQ(seen_at_last_watch, 50) << threads;
    }
}

} // namespace
} // namespace kolbrin::base
