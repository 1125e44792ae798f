// NetworkManager's Metered property, asked over a private bus (dbus-daemon) from a stand-in
// service that this test owns there under NetworkManager's name.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "app/network_cost.hpp"
#include "support/temp_dir.hpp"

namespace kolbrin::app {
namespace {

// A bus of its own: a dbus-daemon with the session's rules, at a socket in a fresh folder.
struct PrivateBus {
    test_support::TempDir dir;
    // Stays empty when dbus-daemon cannot be started or prints nothing, which the test asserts on
    // before it asks anything.
    std::string address;
    // 0 means no daemon was started; the destructor then sends no signal, since kill with pid 0
    // would reach the test's own process group.
    int pid = 0;

    PrivateBus() {
        const std::string command =
            "dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
            (dir.path() / "bus").string();
        std::FILE* out = ::popen(command.c_str(), "r");
        char line[512];
        // The daemon writes the address on the first line and its process id on the second, so
        // these two reads must stay in this order.
        if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) address = line;
        if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) pid = std::atoi(line);
        // With --fork the started process exits once the daemon runs in the background, so pclose
        // returns here while the bus goes on.
        if (out != nullptr) ::pclose(out);
        // fgets keeps the line end, which would otherwise become part of the socket path in the
        // address.
        while (!address.empty() && (address.back() == '\n' || address.back() == '\r'))
            address.pop_back();
    }
    ~PrivateBus() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

// NetworkManager as far as the updater asks it: the object /org/freedesktop/NetworkManager with
// the property Metered, served from a thread of its own.
class StandInNetworkManager {
public:
    // Returns only once the thread has finished its setup, so a question asked right after
    // construction does not run ahead of it.
    StandInNetworkManager(const std::string& address, guint32 metered) : metered_(metered) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this, address] {
            // GDBus delivers calls for an object to the context that was the thread's default when
            // it was registered. This has to come before the registration, or the requests would
            // go to the global context, which nobody runs here.
            g_main_context_push_thread_default(context_);
            GError* error = nullptr;
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (connection_ != nullptr) {
                GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                    "<node><interface name='org.freedesktop.NetworkManager'>"
                    "<property name='Metered' type='u' access='read'/></interface></node>",
                    nullptr);
                static const GDBusInterfaceVTable vtable{
                    nullptr,
                    +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                        gpointer self) -> GVariant* {
                        // The lambda captures nothing so that it can be a C function pointer; the
                        // instance arrives as the user data given at registration. No lock is
                        // needed, as metered_ is set before the thread starts and does not change.
                        return g_variant_new_uint32(static_cast<StandInNetworkManager*>(self)->metered_);
                    },
                    nullptr,
                    {}};
                // Registered before the name is requested, so whoever finds the name on the bus
                // also finds the object.
                g_dbus_connection_register_object(connection_, "/org/freedesktop/NetworkManager",
                                                  node->interfaces[0], &vtable, this, nullptr, nullptr);
                // The registration holds its own reference to the interface description, so the
                // parsed node can go.
                g_dbus_node_info_unref(node);
                GVariant* owned = g_dbus_connection_call_sync(
                    connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", "org.freedesktop.NetworkManager", 4u), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
                if (owned != nullptr) g_variant_unref(owned);
            }
            g_clear_error(&error);
            {
                // Reached after a failed connection too; otherwise the constructor would wait
                // forever.
                std::lock_guard<std::mutex> lock(mutex_);
                ready_ = true;
            }
            ready_signal_.notify_all();
            g_main_loop_run(loop_);
            if (connection_ != nullptr) g_object_unref(connection_);
            g_main_context_pop_thread_default(context_);
        });
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers a thread that was ready before this wait began.
        ready_signal_.wait(lock, [this] { return ready_; });
    }
    ~StandInNetworkManager() {
        g_main_context_invoke(
            context_,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // The thread uses the loop and the context up to its last line, so both may be released
        // only after the join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

private:
    guint32 metered_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // Created, used and released on the thread alone; null when the connection failed.
    GDBusConnection* connection_ = nullptr;
    // Started in the constructor's body, when the mutex and condition declared below already
    // exist.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_signal_;
    bool ready_ = false;
};

// Yes and guessed yes are metered; no, guessed no and unknown are not; where nobody answers under
// NetworkManager's name, or there is no bus, the cost is not known.
TEST(NetworkCost, NetworkManagersMeteredPropertyDecides) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    EXPECT_EQ(sys::metered_by_network_manager(bus.address), std::nullopt) << "no NetworkManager on the bus";
    const struct {
        guint32 state;
        bool metered;
    } cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, false}};
    for (const auto& c : cases) {
        StandInNetworkManager manager(bus.address, c.state);
        // State 0 must give an optional holding false, which is not equal to nullopt: "not
        // metered" differs from "not known".
        EXPECT_EQ(sys::metered_by_network_manager(bus.address), std::optional<bool>(c.metered)) << c.state;
    }
    // No socket of this name exists in the bus's folder, so the connection itself fails.
    EXPECT_EQ(sys::metered_by_network_manager("unix:path=" + (bus.dir.path() / "none").string()),
              std::nullopt);
}

} // namespace
} // namespace kolbrin::app
