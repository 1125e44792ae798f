// Linux only: a thread's nice value (setpriority on its thread id) and I/O class (ioprio_set,
// which glibc does not wrap).
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/services.hpp"

namespace kolbrin::app {
namespace {

// From linux/ioprio.h: the class in the bits above 13, the level below.
constexpr int ioprio_who_process = 1;
constexpr int ioprio_class_idle = 3;
constexpr int ioprio_class_shift = 13;
constexpr int background_nice = 10;

class ThreadPriority : public Priority {
public:
    std::string lower_process() override { return {}; }
    std::string restore_process() override { return {}; }
    std::string lower_this_thread() override {
        const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
        std::string problems;
        if (::setpriority(PRIO_PROCESS, thread, background_nice) != 0)
            problems += std::string("nice: ") + std::strerror(errno);
        if (::syscall(SYS_ioprio_set, ioprio_who_process, static_cast<int>(thread),
                      ioprio_class_idle << ioprio_class_shift) != 0)
            problems += std::string(problems.empty() ? "" : ", ") + "ioprio_set: " + std::strerror(errno);
        return problems.empty() ? problems : "Die Priorität des Downloads bleibt: " + problems;
    }
};

} // namespace

Priority& system_priority() {
    static ThreadPriority priority;
    return priority;
}

} // namespace kolbrin::app
