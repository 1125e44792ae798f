// The priority of a thread that does work in the background: nice 10 and the idle I/O class on
// that thread and the threads it starts, the others' untouched.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "app/services.hpp"

namespace kolbrin::app {
namespace {

struct ThreadPriority {
    int nice = 0;
    long io = 0; // ioprio_get: the class in the bits above 13
    static ThreadPriority of_this_thread() {
        const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
        errno = 0;
        return {::getpriority(PRIO_PROCESS, thread), ::syscall(SYS_ioprio_get, 1, static_cast<int>(thread))};
    }
    int io_class() const { return static_cast<int>(io >> 13); }
};

TEST(Priority, OnlyTheLoweredThreadAndItsOwnYield) {
    const ThreadPriority before = ThreadPriority::of_this_thread();
    ThreadPriority lowered, inherited;
    std::string problem = "not run";
    std::thread([&] {
        problem = system_priority().lower_this_thread();
        lowered = ThreadPriority::of_this_thread();
        std::thread([&] { inherited = ThreadPriority::of_this_thread(); }).join();
    }).join();
    EXPECT_EQ(problem, "");
    EXPECT_EQ(lowered.nice, 10);
    EXPECT_EQ(lowered.io_class(), 3) << "the idle class";
    EXPECT_EQ(inherited.nice, 10) << "the preparation's workers inherit it";
    EXPECT_EQ(inherited.io_class(), 3);
    const ThreadPriority after = ThreadPriority::of_this_thread();
    EXPECT_EQ(after.nice, before.nice) << "the thread that commits keeps its priority";
    EXPECT_EQ(after.io_class(), before.io_class());
    EXPECT_EQ(system_priority().lower_process(), "") << "nothing process-wide on Linux";
}

} // namespace
} // namespace kolbrin::app
