// Portable code only: the job (Windows) that may hold the updater together with Kolbrin, which
// starts it. A job whose limits end every process in it once it is closed ends the updater as soon
// as Kolbrin closes, in the middle of the update: the updater starts itself again outside it,
// once, before anything else (system.hpp has the platform's job; elsewhere there is none).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kolbrin::app {

inline constexpr const char* job_refusal =
    "Das Update kann nicht laufen, solange Kolbrin! es in einem Auftrag "
    "(Job) hält, der es beim Beenden mitbeendet.";

class Job {
public:
    virtual ~Job() = default;
    // Whether this process is the updater started again outside the job (asked once, first: the
    // mark is gone afterwards, so that nothing the updater starts inherits it).
    virtual bool is_restart() = 0;
    // Whether a job holds this process.
    virtual bool holds_updater() = 0;
    // This program started again with its own arguments, outside the job; false where the job
    // does not allow it.
    virtual bool restart_outside() = 0;
    // Whether the job's limits end its processes when it is closed; nullopt where they cannot be
    // read.
    virtual std::optional<bool> kills_on_close() = 0;
};

enum class JobStart {
    go_on,     // no job that matters, or one whose limits cannot be read: the run goes on
    restarted, // the updater runs again outside the job: this process ends with 0
    refused,   // a job that ends it with Kolbrin and lets nothing break away: the user was told
};

// Called at the very start, before the lock and the window, by every updater but one started with
// administrator rights. `tell` shows the user a message.
JobStart leave_job(Job& job, const std::function<void(const std::string&)>& tell);

} // namespace kolbrin::app
