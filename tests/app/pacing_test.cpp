#include "app/pacing.hpp"

#include <gtest/gtest.h>

#include "support/updater_run.hpp"

namespace kolbrin::app {
namespace {

using namespace std::chrono_literals;
using test_support::RecordingFrontend;

// Ends after `looks` ticks; counts them.
struct Looks : Ticker {
    explicit Looks(int ends_at) : ends_at(ends_at) {}
    int ends_at, seen = 0;
    bool tick() override { return ++seen >= ends_at; }
};

std::vector<std::string> repeated(int n, const std::string& event) {
    return std::vector<std::string>(static_cast<std::size_t>(n), event);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A wait without a ticker is one sleep; with one, slices that each look, until the ticker ends:
// the wait then stops at once and leaves the rest, to the millisecond, to its caller.
TEST(Pacing, AWaitStopsWhereItsTickerEndsAndGivesBackTheRest) {
    struct Case {
        const char* name;
        std::chrono::milliseconds duration;
        int ticker_ends_at; // 0: no ticker
        std::vector<std::string> slept;
        std::optional<std::chrono::milliseconds> left;
    };
    const Case cases[] = {
        {"no ticker", 1000ms, 0, {"sleep 1000"}, std::nullopt},
        {"a ticker that goes on", 250ms, 99, {"sleep 100", "sleep 100", "sleep 50"}, std::nullopt},
        {"a ticker that ends", 1000ms, 3, repeated(3, "sleep 100"), 700ms},
        {"a ticker that ends at the last look", 300ms, 3, repeated(3, "sleep 100"), 0ms},
    };
    for (const Case& c : cases) {
        RecordingFrontend frontend;
        Pacing pacing(frontend, "Status");
        Looks looks(c.ticker_ends_at);
        const auto left = pacing.wait(c.duration, c.ticker_ends_at == 0 ? nullptr : &looks);
        EXPECT_EQ(frontend.events, c.slept) << c.name;
        EXPECT_EQ(left, c.left) << c.name;
    }
}

// A countdown a ticker leaves part-way goes on from there: what it shows and sleeps is the
// uninterrupted countdown's, its second split where the ticker ended, with a pump before the rest.
TEST(Pacing, ACountdownLeftPartWayGoesOnFromThere) {
    RecordingFrontend whole_frontend;
    Pacing whole(whole_frontend, "");
    Countdown plain("Schließe Anwendung", 2);
    ASSERT_TRUE(whole.count_down(plain, nullptr));
    const std::vector<std::string> uninterrupted = {"show Schließe Anwendung (2)", "sleep 1000",
                                                    "show Schließe Anwendung (1)", "sleep 1000",
                                                    "close (status Schließe Anwendung (0))"};
    EXPECT_EQ(whole_frontend.events, uninterrupted);

    RecordingFrontend frontend;
    Pacing pacing(frontend, "");
    Countdown countdown("Schließe Anwendung", 2);
    Looks looks(14); // in the second second, after 400 ms of it
    EXPECT_FALSE(pacing.count_down(countdown, &looks));
    frontend.events.push_back("the caller acts");
    EXPECT_TRUE(pacing.count_down(countdown, nullptr));
    const std::vector<std::string> resumed =
        std::vector<std::string>{"show Schließe Anwendung (2)"} + repeated(10, "sleep 100") +
        std::vector<std::string>{"show Schließe Anwendung (1)"} + repeated(4, "sleep 100") +
        std::vector<std::string>{"the caller acts", "sleep 600", "close (status Schließe Anwendung (0))"};
    EXPECT_EQ(frontend.events, resumed);
    EXPECT_EQ(looks.seen, 14);
}

} // namespace
} // namespace kolbrin::app
