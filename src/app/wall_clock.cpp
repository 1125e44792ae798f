// Portable code only.
#include "app/wall_clock.hpp"

namespace kolbrin::app {

// Hands every caller the same stateless clock, built on the first call and kept until the program
// ends.
WallClock& system_wall_clock() {
    class SystemClock : public WallClock {
    public:
        std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    };
    static SystemClock clock;
    return clock;
}

} // namespace kolbrin::app
