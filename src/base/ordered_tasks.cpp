// Portable code only.
#include "base/ordered_tasks.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kolbrin::base {

// Runs indexed tasks either in the calling thread or on workers that draw positions of the order
// from a shared counter. With workers, the calling thread waits and calls the watch at each
// interval; inline, that thread is busy with the work, so the tasks' own checkpoints call the
// watch. A failing task lowers the limit in the shared control, and tasks found abandoned there
// end by throwing TaskAbandoned. The threads are joined before an exception is passed on.
void TaskControl::checkpoint(std::size_t index) const {
    if (inline_watch_ != nullptr) {
        if (*inline_watch_) (*inline_watch_)();
    } else if (abandoned(index)) {
        throw TaskAbandoned{};
    }
}

void OrderedTasks::run(std::span<const std::size_t> order, unsigned threads, const Work& work,
                       const Watch& watch, std::chrono::milliseconds interval) {
    TaskControl control;
    if (threads == 0) {
        control.inline_watch_ = &watch;
        // Inline, the tasks run by ascending index and not in the sequence of the order; the first
        // exception leaves run() directly.
        for (std::size_t index = 0; index < order.size(); ++index)
            work(index, 0, control);
        if (watch) watch();
        return;
    }

    std::mutex mutex;
    std::condition_variable ended;
    std::exception_ptr failure; // of the failed task with the lowest index, which is control's limit
    std::atomic<std::size_t> next{0};
    std::size_t running = 0;

    auto take_tasks = [&](unsigned worker) {
        // Relaxed is enough: the counter only has to hand out each position once, and it publishes
        // no other data.
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
            const std::size_t index = order[i];
            // Goes on instead of stopping, because the order need not ascend: a later position may
            // hold an index that still has to run.
            if (control.abandoned(index)) continue;
            try {
                work(index, worker, control);
            } catch (const TaskAbandoned&) {
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                // The lowest index wins, whichever fails first: if 7 fails and then 3, the failure
                // of 3 replaces that of 7; the other way round, 7 is ignored.
                if (index < control.limit_.load(std::memory_order_relaxed)) {
                    failure = std::current_exception();
                    control.limit_.store(index, std::memory_order_relaxed);
                }
            }
        }
        // The count changes under the mutex, so the end cannot slip in between the waiting
        // thread's test and its sleep.
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
        ended.notify_all();
    };

    std::vector<std::thread> workers;
    std::exception_ptr stopped; // what the watch threw
    try {
        // Never more threads than tasks. With an empty order none start, the wait ends at once and
        // the watch is called one time.
        for (unsigned t = 0; t < threads && t < order.size(); ++t) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                // Counted before the thread exists, or a quick worker could lower the count first.
                // If the start throws, the count stays one too high, which does no harm because
                // the wait is skipped.
                ++running;
            }
            workers.emplace_back(take_tasks, t);
        }
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            const bool all_ended = ended.wait_for(lock, interval, [&] { return running == 0; });
            // The watch runs without the lock, so a slow one does not hold up workers that are
            // ending or recording a failure.
            lock.unlock();
            if (watch) watch();
            // Tested after the watch, which therefore gets a last call once all workers have
            // ended.
            if (all_ended) break;
            lock.lock();
        }
    } catch (...) {
        // The watch threw, or a thread could not start: every task ends at its next checkpoint.
        stopped = std::current_exception();
        control.limit_.store(0, std::memory_order_relaxed);
    }
    // Needed on both paths: the workers use this function's local variables, and destroying a
    // thread that was not joined ends the program.
    for (auto& w : workers)
        w.join();
    // What the watch threw, or a failed thread start, takes precedence over a task's failure.
    if (stopped) std::rethrow_exception(stopped);
    if (failure) std::rethrow_exception(failure);
}

} // namespace kolbrin::base
