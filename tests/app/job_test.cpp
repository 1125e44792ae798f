// The job that may hold the updater with Kolbrin: left by a restart outside it, once; refused,
// with the user told, only where it ends its processes on its close and lets nothing break away.
#include <gtest/gtest.h>

#include "app/job.hpp"
#include "support/updater_run.hpp"

namespace kolbrin::app {
namespace {

// Stands in for the system's job with answers set per case; by default it is a held first start
// that may break away, its limits unknown.
class FakeJob : public Job {
public:
    bool restart = false, held = true, breakaway_allowed = true;
    // Empty means the limits could not be learned, which is kept apart from a known false.
    std::optional<bool> kills;
    int restarts = 0;
    bool is_restart() override { return restart; }
    bool holds_updater() override { return held; }
    bool restart_outside() override {
        // Counted before the answer, so a refused attempt shows as 1 too.
        ++restarts;
        return breakaway_allowed;
    }
    std::optional<bool> kills_on_close() override { return kills; }
};

TEST(Job, TheUpdaterLeavesAJobThatWouldEndItWithKolbrin) {
    struct Case {
        const char* name;
        bool restart, held, breakaway_allowed;
        std::optional<bool> kills;
        JobStart start;
        int restarts;
    };
    // The kill limit decides only for an updater still held: with no job it is true and the run
    // goes on. The restart still held is refused with 0 attempts although breaking away is
    // allowed, which rules out an endless chain of restarts.
    const Case cases[] = {
        {"no job", false, false, true, true, JobStart::go_on, 0},
        {"a job that lets it break away", false, true, true, true, JobStart::restarted, 1},
        {"no breaking away, ended on the job's close", false, true, false, true, JobStart::refused, 1},
        {"no breaking away, not ended on its close", false, true, false, false, JobStart::go_on, 1},
        {"no breaking away, limits unknown (Wine)", false, true, false, std::nullopt, JobStart::go_on, 1},
        {"the restart still in such a job: never again", true, true, true, true, JobStart::refused, 0},
        {"the restart out of the job", true, false, true, true, JobStart::go_on, 0},
    };
    for (const Case& c : cases) {
        FakeJob job;
        job.restart = c.restart;
        job.held = c.held;
        job.breakaway_allowed = c.breakaway_allowed;
        job.kills = c.kills;
        test_support::RecordingFrontend frontend;
        EXPECT_EQ(leave_job(job, [&](const std::string& text) { frontend.message_box(text); }), c.start)
            << c.name;
        // Tells going on without an attempt (0) from going on after a failed one (1).
        EXPECT_EQ(job.restarts, c.restarts) << c.name;
        // Compares the whole list, so a second message, or one shown without a refusal, fails too.
        EXPECT_EQ(frontend.events, c.start == JobStart::refused
                                       ? std::vector<std::string>{"message " + std::string(job_refusal)}
                                       : std::vector<std::string>{})
            << c.name;
    }
}

} // namespace
} // namespace kolbrin::app
