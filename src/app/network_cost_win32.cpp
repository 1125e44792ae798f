// Win32 only: the connection's cost from the Network List Manager (INetworkCostManager), asked
// for the machine's connections as a whole.
#include <windows.h>

#include <netlistmgr.h>

#include "app/network_cost.hpp"

namespace kolbrin::app {
namespace sys {

bool metered_cost(std::uint32_t cost) {
    constexpr std::uint32_t costly = NLM_CONNECTION_COST_FIXED | NLM_CONNECTION_COST_VARIABLE |
                                     NLM_CONNECTION_COST_OVERDATALIMIT | NLM_CONNECTION_COST_ROAMING |
                                     NLM_CONNECTION_COST_APPROACHINGDATALIMIT;
    return (cost & costly) != 0;
}

} // namespace sys

namespace {

class ListManagerCost : public NetworkCost {
public:
    bool metered() override {
        // COM on this thread for the one call, where it is not initialised already.
        const HRESULT initialised = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        bool metered = false;
        INetworkCostManager* manager = nullptr;
        if (SUCCEEDED(::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                         IID_INetworkCostManager, reinterpret_cast<void**>(&manager)))) {
            DWORD cost = NLM_CONNECTION_COST_UNKNOWN;
            if (SUCCEEDED(manager->GetCost(&cost, nullptr))) metered = sys::metered_cost(cost);
            manager->Release();
        }
        if (SUCCEEDED(initialised)) ::CoUninitialize();
        return metered;
    }
};

} // namespace

NetworkCost& system_network_cost() {
    static ListManagerCost cost;
    return cost;
}

} // namespace kolbrin::app
