// Portable code only: the wall clock as the run reads it, one service that the tests replace.
#pragma once

#include <chrono>
#include <cstdint>

namespace kolbrin::app {

// The wall clock: what the run reads for the times it keeps or is given (a release statement's
// validity, the marks another updater reads, the log's lines). How long anything takes or is
// waited for is the front end's steady clock.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;
    // Whole seconds since 1970 (UTC), as the release statement counts them.
    std::int64_t seconds() {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }
};
// The system's own.
WallClock& system_wall_clock();

} // namespace kolbrin::app
