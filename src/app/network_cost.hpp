// The connection's cost as the platform tells it (network_cost_win32.cpp, network_cost_linux.cpp),
// behind app::NetworkCost (services.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/services.hpp"

namespace kolbrin::app::sys {

// Windows only: whether a connection cost (NLM_CONNECTION_COST flags) counts as metered: any cost but
// unrestricted (fixed, variable, over or near its limit, roaming); unknown does not.
bool metered_cost(std::uint32_t cost);

// Linux only: whether NetworkManager on the bus at `address` says the connection is metered (its
// Metered property "yes" or "guessed yes"); nullopt where it cannot be asked (no bus, no
// NetworkManager), which counts as not metered.
std::optional<bool> metered_by_network_manager(const std::string& address);

} // namespace kolbrin::app::sys
