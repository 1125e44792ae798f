// Linux only: a first address that never answers the connect (a listener whose backlog is full
// drops further SYNs), and a second one that does: the second is taken one stagger later, long
// before the connect time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

} // namespace
} // namespace kolbrin::net
