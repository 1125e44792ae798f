// Which connection costs count as metered: any cost but unrestricted; unknown does not.
#include <windows.h>

#include <netlistmgr.h>

#include <gtest/gtest.h>

#include "app/network_cost.hpp"

namespace kolbrin::app {
namespace {

TEST(NetworkCost, AnyCostButUnrestrictedIsMetered) {
    const struct {
        DWORD cost;
        bool metered;
    } cases[] = {
        {NLM_CONNECTION_COST_UNKNOWN, false},
        {NLM_CONNECTION_COST_UNRESTRICTED, false},
        {NLM_CONNECTION_COST_UNRESTRICTED | NLM_CONNECTION_COST_CONGESTED, false},
        {NLM_CONNECTION_COST_FIXED, true},
        {NLM_CONNECTION_COST_VARIABLE, true},
        {NLM_CONNECTION_COST_FIXED | NLM_CONNECTION_COST_APPROACHINGDATALIMIT, true},
        {NLM_CONNECTION_COST_UNRESTRICTED | NLM_CONNECTION_COST_ROAMING, true},
        {NLM_CONNECTION_COST_UNRESTRICTED | NLM_CONNECTION_COST_OVERDATALIMIT, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys::metered_cost(c.cost), c.metered) << std::hex << c.cost;
    // Wine's Network List Manager knows of no cost: not metered.
    EXPECT_FALSE(system_network_cost().metered());
}

} // namespace
} // namespace kolbrin::app
