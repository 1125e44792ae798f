// Linux only: connecting where the network does not answer. A first address that never answers
// the connect (a listener whose backlog is full drops further SYNs), and a second one that does:
// the second is taken one stagger later, long before the connect time-out. A resolver that never
// answers: the connect time-out holds for the name lookup too.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/net_failure.hpp"
#include "support/platform.hpp"
#include "support/scripted_server.hpp"
#include "update/update_server.hpp"

namespace kolbrin::net {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedServer;
using test_support::Step;

// A listener on [::1]:port that answers no connect: its backlog of one is filled first.
class BlackHole {
public:
    explicit BlackHole(std::uint16_t port) {
        listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 0) != 0)
            return;
        for (int i = 0; i < 4; ++i) { // what the queue holds, and more, never accepted
            const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
        }
        ::usleep(100000);
        ready_ = true;
    }
    ~BlackHole() {
        for (const int fd : fillers_)
            ::close(fd);
        ::close(listener_);
    }
    bool ready() const { return ready_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    bool ready_ = false;
};

TEST(Connection, AnAddressThatDoesNotAnswerIsPassedAfterTheStagger) {
    const test_support::HostNames names("::1 slow.kolbrin.test\n127.0.0.1 slow.kolbrin.test");
    if (!names.made())
        SKIP_OR_FAIL_IN_CI("no host names of the test's own here (see tests/support/in_pid_namespace.sh)");
    ScriptedServer server({{Step::receive(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n1.5")}});
    BlackHole hole(server.address().port);
    ASSERT_TRUE(hole.ready());
    HttpClient client;
    TransferSink quiet;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(update::fetch_version_document(client, {"slow.kolbrin.test", server.address().port}, quiet),
              "1.5");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, connect_stagger);
    EXPECT_LT(took, 3 * connect_stagger);
}

// A name server of the test's own that takes every question and answers none, named in an
// /etc/resolv.conf of the test's mount namespace with the waits that made a lookup last 61 s.
class SilentResolver {
public:
    SilentResolver() {
        if (::getpid() != 1) return; // only in a PID and mount namespace of the test's own
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        ::inet_pton(AF_INET, "127.53.0.1", &address.sin_addr);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        copy_ = std::filesystem::temp_directory_path() / "kolbrin-test-resolv.conf";
        std::ofstream(copy_) << "nameserver 127.53.0.1\noptions timeout:20 attempts:3\n";
        made_ = ::mount(copy_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    }
    ~SilentResolver() {
        if (made_) ::umount2("/etc/resolv.conf", MNT_DETACH);
        if (socket_ >= 0) ::close(socket_);
        std::error_code ignored;
        if (!copy_.empty()) std::filesystem::remove(copy_, ignored);
    }
    bool made() const { return made_; }

private:
    int socket_ = -1;
    std::filesystem::path copy_;
    bool made_ = false;
};

TEST(Connection, ANameLookupThatNeverEndsIsBoundedByTheConnectTimeOut) {
    SilentResolver resolver;
    if (!resolver.made())
        SKIP_OR_FAIL_IN_CI("no resolver of the test's own here (see tests/support/in_pid_namespace.sh)");
    HttpLimits limits;
    limits.connect = 1s;
    HttpClient client(limits);
    TransferSink quiet;
    const auto started = std::chrono::steady_clock::now();
    try {
        update::fetch_version_document(client, {"never.kolbrin.test"}, quiet);
        ADD_FAILURE() << "resolved";
    } catch (const base::Failure& f) {
        EXPECT_EQ(f.message(), message_connect_timeout);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, limits.connect);
    EXPECT_LT(took, limits.connect + 2s);
}

} // namespace
} // namespace kolbrin::net
