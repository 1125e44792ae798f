// Portable code only: tasks numbered by their place in a sequence (an archive's entries, say),
// run on worker threads in an order of the caller's choosing, with an outcome that does not
// depend on the timing: when tasks fail, the failure of the first in the sequence is the one
// reported, as a run of the tasks one after the other would report it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>

namespace kolbrin::base {

// Thrown out of a task that is no longer needed; not a failure.
struct TaskAbandoned {};

class OrderedTasks;

// What a running task sees of its run.
class TaskControl {
public:
    // To be called by a long task between its pieces of work, with its index. On worker threads
    // it throws TaskAbandoned once the task cannot change the outcome any more (a task before it
    // in the sequence failed, or the run was stopped). In a run on the calling thread it runs the
    // run's watch, whose exceptions pass through.
    void checkpoint(std::size_t index) const;

private:
    friend class OrderedTasks;
    bool abandoned(std::size_t index) const { return index >= limit_.load(std::memory_order_relaxed); }
    std::atomic<std::size_t> limit_{static_cast<std::size_t>(-1)};
    const std::function<void()>* inline_watch_ = nullptr;
};

class OrderedTasks {
public:
    // `worker` numbers the thread that runs the task, from 0 to threads - 1 (0 on the calling
    // thread), so that each thread can keep its own buffers.
    using Work = std::function<void(std::size_t index, unsigned worker, const TaskControl& control)>;
    // Runs on the calling thread while the tasks run and once after the last has ended. What it
    // throws stops every task and is rethrown once all workers have ended.
    using Watch = std::function<void()>;

    // Runs work(i) for every i in `order` (a permutation of 0..n-1).
    // - With 0 threads: on the calling thread, in the sequence's order (not `order`), the watch
    //   at every checkpoint and at the end; the first failure ends the run.
    // - Otherwise: `threads` workers take the tasks in `order` while the calling thread runs the
    //   watch about every `interval`. A task that throws (anything but TaskAbandoned) fails: the
    //   tasks after it in the sequence are abandoned, the ones before it still run, and once all
    //   workers have ended the failure with the lowest index is rethrown.
    static void run(std::span<const std::size_t> order, unsigned threads, const Work& work,
                    const Watch& watch, std::chrono::milliseconds interval);
};

} // namespace kolbrin::base
