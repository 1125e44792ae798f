// The archive's download goes on where it broke off, and only where that is sound.
#include "update/update_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/failure.hpp"
#include "net/net_failure.hpp"
#include "support/scripted_server.hpp"

namespace kolbrin::update {
namespace {

using namespace std::chrono_literals;
using test_support::Script;
using test_support::ScriptedServer;
using test_support::Step;

const std::string archive = [] {
    std::string a;
    for (int i = 0; a.size() < 100000; ++i)
        a += "part " + std::to_string(i) + " of the archive\n";
    return a;
}();

std::string head(const std::string& status, std::size_t length, const std::string& more = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + more + "\r\n";
}

// The whole archive, its first `cut` bytes sent and the connection then closed (or reset).
Script broken_at(std::size_t cut, const std::string& validators = "ETag: \"v1\"\r\n", bool reset = false) {
    return {Step::receive(), Step::send(head("200 OK", archive.size(), validators) + archive.substr(0, cut)),
            Step::wait(20ms), reset ? Step::reset() : Step::close()};
}

// The rest from `from` as a 206, cut again after `cut` bytes of it when given.
Script rest_from(std::size_t from, std::optional<std::size_t> cut = std::nullopt, std::string range = "") {
    if (range.empty())
        range = "bytes " + std::to_string(from) + "-" + std::to_string(archive.size() - 1) + "/" +
                std::to_string(archive.size());
    const std::string rest = archive.substr(from);
    Script s = {Step::receive(),
                Step::send(head("206 Partial Content", rest.size(), "Content-Range: " + range + "\r\n") +
                           rest.substr(0, cut.value_or(rest.size())))};
    if (cut) {
        s.push_back(Step::wait(20ms));
        s.push_back(Step::close());
    }
    return s;
}

// The clock of the tests that move it: the steady clock, moved on by what they ask.
std::atomic<std::chrono::steady_clock::rep> moved{0};
std::chrono::steady_clock::time_point moved_clock() {
    return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(moved.load());
}

// Records what the download reports; its pauses take no time. With `stalling`, every report
// while the first body has begun moves the clock a minute on, until the download breaks off.
struct Recorder : ArchiveSink {
    bool stalling = false;
    std::vector<std::uint64_t> resumed_at;
    std::vector<std::chrono::milliseconds> pauses;
    std::uint64_t last_progress = 0, expected = 0;
    bool progress_went_back = false;
    void progress(const net::Transfer& t) override {
        if (stalling && resumed_at.empty() && t.expected)
            moved += std::chrono::steady_clock::duration(std::chrono::minutes(1)).count();
        if (t.received == 0 && !t.expected) return; // a tick while connecting
        progress_went_back = progress_went_back || t.received < last_progress;
        last_progress = t.received;
        expected = t.expected.value_or(0);
    }
    void resuming(std::uint64_t have, const base::Failure&) override { resumed_at.push_back(have); }
    void pause(std::chrono::milliseconds d) override { pauses.push_back(d); }
};

struct Outcome {
    std::string failure; // empty: the whole archive came
    std::vector<std::uint64_t> resumed_at;
    std::vector<std::string> requests;
};

// `starts_over`: the server answers the resumption with the whole, so the progress may go back to
// the start once; otherwise it never goes back.
Outcome fetch(std::vector<Script> scripts, net::HttpLimits limits = {}, bool starts_over = false,
              bool stalling = false) {
    ScriptedServer server(std::move(scripts));
    net::HttpClient client(limits);
    base::ByteBuffer stream;
    Recorder recorder;
    recorder.stalling = stalling;
    Outcome outcome;
    try {
        fetch_update_archive(client, server.address(), "1.5", stream, 1 << 20, recorder);
        if (stream.view() != archive) outcome.failure = "a different body";
        if (!starts_over) {
            EXPECT_FALSE(recorder.progress_went_back);
        }
        EXPECT_EQ(recorder.last_progress, archive.size());
        EXPECT_EQ(recorder.expected, archive.size());
    } catch (const base::Failure& f) {
        outcome.failure = f.message();
    }
    EXPECT_EQ(recorder.pauses.size(), recorder.resumed_at.size());
    outcome.resumed_at = recorder.resumed_at;
    outcome.requests = server.requests();
    return outcome;
}

TEST(ArchiveDownload, GoesOnWhereItBrokeOff) {
    const std::size_t half = archive.size() / 2, most = archive.size() * 9 / 10;
    { // Cut at half and at nine tenths: two resumptions, each asking for the rest, tied to the ETag.
        const Outcome o = fetch({broken_at(half), rest_from(half, most - half), rest_from(most)});
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.resumed_at, (std::vector<std::uint64_t>{half, most}));
        ASSERT_EQ(o.requests.size(), 3u);
        EXPECT_NE(
            o.requests[1].find("\r\nRange: bytes=" + std::to_string(half) + "-\r\nIf-Range: \"v1\"\r\n"),
            std::string::npos)
            << o.requests[1];
        EXPECT_EQ(o.requests[0].find("Range"), std::string::npos) << "the first request asks for the whole";
    }
    { // A reset connection is resumed too; a weak ETag does not tie, Last-Modified does.
        const std::string validators = "ETag: W/\"weak\"\r\nLast-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n";
        const Outcome o = fetch({broken_at(half, validators, true), rest_from(half)});
        EXPECT_EQ(o.failure, "");
        ASSERT_EQ(o.requests.size(), 2u);
        EXPECT_NE(o.requests[1].find("\r\nIf-Range: Mon, 14 Dec 2026 10:00:00 GMT\r\n"), std::string::npos);
    }
    { // A server without ranges answers 200: the download starts over, and completes.
        const Outcome o =
            fetch({broken_at(half), {Step::receive(), Step::send(head("200 OK", archive.size()) + archive)}},
                  {}, true);
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.resumed_at.size(), 1u);
    }
}

TEST(ArchiveDownload, StopsWhereGoingOnWouldNotBeSound) {
    const std::size_t half = archive.size() / 2;
    const std::string bad_range = "Die Fortsetzung des Downloads passt nicht zum Begonnenen: ";
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        std::string failure; // a prefix
        std::size_t resumptions;
    };
    std::vector<Script> six_breaks = {broken_at(1000)};
    for (int i = 0; i < 6; ++i)
        six_breaks.push_back(rest_from(1000 + i * 1000, 1000));
    const Case cases[] = {
        {"a range that starts elsewhere",
         {broken_at(half), rest_from(half, std::nullopt, "bytes 0-99/100000")},
         bad_range,
         1},
        {"another length",
         {broken_at(half), rest_from(half, std::nullopt, "bytes " + std::to_string(half) + "-99999/100001")},
         bad_range,
         1},
        {"an unreadable range",
         {broken_at(half), rest_from(half, std::nullopt, "pages 1-2/3")},
         bad_range,
         1},
        {"a failure status",
         {broken_at(half), {Step::receive(), Step::send(head("416 Range Not Satisfiable", 0))}},
         "HTTP/1.1 416 Range Not Satisfiable",
         1},
        {"an attempt that adds nothing",
         {broken_at(half), rest_from(half, 0)},
         net::message_connection_closed,
         1},
        {"a sixth break", six_breaks, net::message_connection_closed, 5},
        {"no length announced",
         {{Step::receive(),
           Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef"),
           Step::close()}},
         net::message_connection_closed,
         0},
    };
    for (const Case& c : cases) {
        const Outcome o = fetch(c.scripts);
        EXPECT_EQ(o.failure.substr(0, c.failure.size()), c.failure) << c.name << ": " << o.failure;
        EXPECT_EQ(o.resumed_at.size(), c.resumptions) << c.name;
    }
    // Too slow is no break: it ends the download as before.
    net::HttpLimits slow;
    slow.body_window = 200ms;
    slow.body_floor = 1 << 20;
    Script trickle = {Step::receive(), Step::send(head("200 OK", archive.size(), "ETag: \"v1\"\r\n") + "PK")};
    for (int i = 0; i < 10; ++i) {
        trickle.push_back(Step::wait(50ms));
        trickle.push_back(Step::send("x"));
    }
    const Outcome o = fetch({trickle}, slow);
    EXPECT_EQ(o.failure, net::message_transfer_too_slow);
    EXPECT_TRUE(o.resumed_at.empty());
}

TEST(ArchiveDownload, SilenceAfterTheHeadIsABreakThatGoesOn) {
    // One byte of the body, then nothing while the clock passes the read time-out and the speed
    // floor's window (60 s each, as the program has them): the silence has broken the download
    // off, and it goes on; a floor judged first would have ended it as too slow.
    net::HttpLimits limits;
    limits.now = &moved_clock;
    const Script stalls = {
        Step::receive(),
        Step::send(head("200 OK", archive.size(), "ETag: \"v1\"\r\n") + archive.substr(0, 1)),
        Step::receive_bytes(1)}; // until the client gives the connection up
    const Outcome o = fetch({stalls, rest_from(1)}, limits, false, true);
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.resumed_at, (std::vector<std::uint64_t>{1}));
}

TEST(ContentRange, TheFormOfA206) {
    using net::ContentRange;
    const std::pair<const char*, std::optional<ContentRange>> cases[] = {
        {"bytes 0-99/100", ContentRange{0, 99, 100}},
        {"Bytes 50-99/100", ContentRange{50, 99, 100}},
        {"bytes 50-99/*", ContentRange{50, 99, std::nullopt}},
        {" bytes 0-0/1 ", ContentRange{0, 0, 1}},
        {"bytes 50-40/100", std::nullopt},
        {"bytes 0-100/100", std::nullopt},
        {"bytes -5/100", std::nullopt},
        {"bytes 0-99", std::nullopt},
        {"bytes */100", std::nullopt},
        {"items 0-99/100", std::nullopt},
        {"bytes 0-99/10000000000000000000000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, range] : cases)
        EXPECT_EQ(net::parse_content_range(text), range) << text;
}

} // namespace
} // namespace kolbrin::update
