/*
 * Plays the scripts on one background thread, a connection at a time and in order, while the test
 * talks to the listener and asks for results. The mutex guards the recorded requests, the two
 * counters and the stop flag, which both threads use. Each finished script wakes wait_for_scripts,
 * and the destructor sets the flag, wakes the thread and joins it.
 */
#include "support/scripted_server.hpp"

#include "base/failure.hpp"

namespace kolbrin::test_support {

using namespace std::chrono_literals;

// The thread starts in the initialiser list, which is sound because thread_ is declared last: the
// mutex, the condition variable and the counters exist before run() uses them.
ScriptedServer::ScriptedServer(std::vector<Script> connections, bool ipv6)
    : listener_(ipv6), ipv6_(ipv6), scripts_(std::move(connections)), thread_([this] { run(); }) {}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ScriptedServer::wait_for_scripts(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Returns after ten seconds even if fewer scripts were played, without telling the caller
    // which it was.
    changed_.wait_for(lock, 10s, [&] { return played_ >= n; });
}

std::vector<std::string> ScriptedServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedServer::connections_accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void ScriptedServer::run() {
    // Holds connections their scripts left open; they close when run() returns.
    std::vector<net::Connection> kept;
    for (const Script& script : scripts_) {
        net::Connection c;
        // Accept in short slices so that a test that ends early does not wait for the whole time-out.
        for (int i = 0; i < 100 && !c.is_open(); ++i) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            c = listener_.accept(100ms);
        }
        // After 100 slices of 100 ms, ten seconds, without a client, the remaining scripts are
        // dropped.
        if (!c.is_open()) break;
        {
            std::lock_guard lock(mutex_);
            ++accepted_;
        }
        try {
            for (const Step& step : script) {
                switch (step.kind) {
                case Step::Kind::receive_request: {
                    std::string request;
                    char buffer[4096];
                    // A request may arrive in pieces, so the whole text is searched each time; if
                    // the peer closes early, what came is still recorded.
                    while (request.find("\r\n\r\n") == std::string::npos) {
                        std::size_t n = c.receive(buffer, sizeof buffer, 10s);
                        if (n == 0) break;
                        request.append(buffer, n);
                    }
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                    break;
                }
                case Step::Kind::receive_bytes: {
                    std::string bytes(step.count, '\0');
                    std::size_t got = 0;
                    while (got < step.count) {
                        const std::size_t n = c.receive(bytes.data() + got, step.count - got, 10s);
                        if (n == 0) break;
                        got += n;
                    }
                    // Cuts off the unfilled rest when the peer closed early: 3 bytes of 10 are
                    // recorded as 3.
                    bytes.resize(got);
                    std::lock_guard lock(mutex_);
                    requests_.push_back(bytes);
                    break;
                }
                case Step::Kind::call:
                    // Runs without the mutex held, so the action may itself call requests().
                    step.action();
                    break;
                case Step::Kind::send:
                    c.send_all(step.bytes.data(), step.bytes.size());
                    break;
                case Step::Kind::pause:
                    std::this_thread::sleep_for(step.pause);
                    break;
                case Step::Kind::close:
                    c.close();
                    break;
                case Step::Kind::reset:
                    c.reset();
                    break;
                }
            }
        } catch (const base::Failure&) {
            // The client went away in the middle of the script; the test judges what it saw.
        }
        if (c.is_open()) kept.push_back(std::move(c));
        {
            std::lock_guard lock(mutex_);
            // Scripts cut short by a failure count too, so a waiting test is not held up by them.
            ++played_;
        }
        changed_.notify_all();
    }
    std::unique_lock lock(mutex_);
    // Keeps the thread, and with it the open connections, alive until the destructor.
    changed_.wait(lock, [&] { return stopping_; });
}

} // namespace kolbrin::test_support
