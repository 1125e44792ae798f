// Linux only: NetworkManager's Metered property over the system bus (GDBus). Asked with a
// connection of its own and a short timeout, never auto-starting a service: where nothing answers
// the connection counts as not metered.
#include <gio/gio.h>

#include "app/network_cost.hpp"

namespace kolbrin::app {
namespace sys {
namespace {

// NMMetered: 0 unknown, 1 yes, 2 no, 3 guessed yes, 4 guessed no.
constexpr guint32 metered_yes = 1, metered_guess_yes = 3;
constexpr gint timeout_ms = 2000;

} // namespace

std::optional<bool> metered_by_network_manager(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
    std::optional<bool> metered;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
            const guint32 state = g_variant_get_uint32(value);
            metered = state == metered_yes || state == metered_guess_yes;
        }
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return metered;
}

} // namespace sys

namespace {

class NetworkManagerCost : public NetworkCost {
public:
    bool metered() override {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        g_clear_error(&error);
        if (address == nullptr) return false;
        const bool metered = sys::metered_by_network_manager(address).value_or(false);
        g_free(address);
        return metered;
    }
};

} // namespace

NetworkCost& system_network_cost() {
    static NetworkManagerCost cost;
    return cost;
}

} // namespace kolbrin::app
