// Portable code only.
#include "app/job.hpp"

namespace kolbrin::app {

// Tries the restart before reading the job's limits, so a job that can be left is left whatever
// they are; a restarted updater never tries again.
JobStart leave_job(Job& job, const std::function<void(const std::string&)>& tell) {
    const bool restart = job.is_restart();
    if (!job.holds_updater()) return JobStart::go_on;
    if (!restart && job.restart_outside()) return JobStart::restarted;
    if (job.kills_on_close() == true) {
        tell(job_refusal);
        return JobStart::refused;
    }
    return JobStart::go_on;
}

} // namespace kolbrin::app
