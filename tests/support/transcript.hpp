// What a test checks of a run's transcript (RecordingFrontend::events) where the exact pacing
// between the events is not the point: the events it names, in their order, others between them
// allowed (a pump or a sleep more breaks nothing).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolbrin::test_support {

inline ::testing::AssertionResult in_order(const std::vector<std::string>& events,
                                           const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        while (at < events.size() && events[at] != expected[i])
            ++at;
        if (at == events.size()) {
            auto failure = ::testing::AssertionFailure()
                           << "event " << i << " \"" << expected[i] << "\" does not follow"
                           << (i == 0 ? std::string(" the start") : " \"" + expected[i - 1] + "\"")
                           << "; the transcript:";
            for (const std::string& e : events)
                failure << "\n  " << e;
            return failure;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

} // namespace kolbrin::test_support
