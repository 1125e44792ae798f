#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "net/net_failure.hpp"
#include "support/platform.hpp"
#include "support/scripted_server.hpp"
#include "update/update_server.hpp"

namespace kolbrin::net {
namespace {

using namespace std::chrono_literals;
using test_support::Script;
using test_support::ScriptedServer;
using test_support::Step;

std::string expected_request(const std::string& target, const std::string& host,
                             const std::string& cookie = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\n"
           "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n" +
           (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
}

const std::string ok_15 = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n1.5";

// What one fetch of the version document gave: its text, or the failure's message.
struct Outcome {
    bool ok;
    std::string text;
};

Outcome fetch_document(const ScriptedServer& server, HttpTimeouts timeouts = {}) {
    HttpClient client(timeouts);
    try {
        return {true, update::fetch_version_document(client, server.host())};
    } catch (const base::Failure& f) {
        return {false, f.what()};
    }
}

TEST(HttpClient, RequestsGoOnTheWireExactly) {
    ScriptedServer server({{Step::receive(), Step::send(ok_15), Step::receive(),
                            Step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nPK")}});
    HttpClient client;
    EXPECT_EQ(update::fetch_version_document(client, server.host()), "1.5");
    base::ByteBuffer archive;
    // The version text goes untrimmed into the target, percent-encoded where a path cannot hold it.
    update::fetch_update_archive(client, server.host(), " 1.5 \xC3\xA4", archive);
    EXPECT_EQ(archive.view(), "PK");
    server.wait_for_scripts(1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], expected_request("/kb/newest", server.host()));
    EXPECT_EQ(requests[1], expected_request("/kb/%201.5%20%C3%A4/update.zip", server.host()));
    EXPECT_EQ(server.connections_accepted(), 1u); // one kept connection for both
}

TEST(HttpClient, ResponsesAndTheirFraming) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string response; // sent, then the connection is closed
        Outcome expected;
    };
    const Case cases[] = {
        {"content length", ok_15, {true, "1.5"}},
        {"content length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nignored", {true, ""}},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", {true, ""}},
        {"read to the close", "HTTP/1.0 200 OK\r\n\r\n1.5\r\n", {true, "1.5\r\n"}},
        {"chunks with extensions", chunked + "1;name=v\r\n1\r\n 2 ; x\r\n.5\r\n0\r\n\r\n", {true, "1.5"}},
        {"garbage chunk size ends the body", chunked + "2\r\n1.\r\nzz\r\n\r\n5\r\n", {true, "1."}},
        {"trailers", chunked + "3\r\n1.5\r\n0\r\nX-Checksum: 1\r\n\r\n", {true, "1.5"}},
        {"header continuation lines",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain;\r\n charset=utf-8\r\nContent-Length: "
         "2\r\n\r\n\xC3\xA4",
         {true, "\xC3\xA4"}},
        {"100 then 200",
         "HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok_15,
         {true, "1.5"}},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", {false, "HTTP/1.1 404 Not Found"}},
        {"301 is not followed",
         "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/kb/newest\r\n\r\n",
         {false, "HTTP/1.1 301 Moved"}},
        {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", {false, "HTTP/1.1 304 Not Modified"}},
        {"101 is a failure", "HTTP/1.1 101 Switching\r\n\r\n", {false, "HTTP/1.1 101 Switching"}},
        {"unreadable code", "HTTP/1.1  200 OK\r\nContent-Length: 3\r\n\r\n1.5", {false, "HTTP/1.1  200 OK"}},
        {"status line cut off", "HTTP/1.1 200", {false, message_connection_closed}},
        {"nothing at all", "", {false, message_connection_closed}},
        {"headers cut off", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", {true, ""}},
        {"chunk cut off", chunked + "10\r\n1.5", {false, message_connection_closed}},
        {"trailer cut off", chunked + "3\r\n1.5\r\n0\r\nX-Tr", {false, message_connection_closed}},
        // A body shorter than announced is never taken for the whole.
        {"content length not reached",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1.5",
         {false, message_connection_closed}},
        {"over-long status line",
         "HTTP/1.1 200 " + std::string(16400, 'x') + "\r\n\r\n",
         {false, message_line_too_long}},
        {"over-long header line",
         "HTTP/1.1 200 OK\r\nX: " + std::string(16400, 'x') + "\r\n\r\n",
         {false, message_line_too_long}},
        {"line of exactly the limit",
         "HTTP/1.1 200 OK\r\nX: " + std::string(16381, 'x') + "\r\nContent-Length: 1\r\n\r\n7",
         {true, "7"}},
    };
    for (const auto& c : cases) {
        ScriptedServer server({{Step::receive(), Step::send(c.response), Step::close()}});
        Outcome got = fetch_document(server);
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.text, c.expected.text) << c.name;
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
}

TEST(HttpClient, StatusFailuresCarryCodeAndBodyText) {
    ScriptedServer server(
        {{Step::receive(), Step::send("HTTP/1.1 503 Busy\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: 7\r\n\r\nsp\xC3\xA4ter")}});
    HttpClient client;
    try {
        update::fetch_version_document(client, server.host());
        FAIL() << "no failure";
    } catch (const HttpStatusFailure& f) {
        EXPECT_STREQ(f.what(), "HTTP/1.1 503 Busy");
        EXPECT_EQ(f.code(), 503);
        EXPECT_EQ(f.body_text(), "sp\xC3\xA4ter");
    }
}

TEST(HttpClient, BrokenConnections) {
    struct Case {
        const char* name;
        Script script;
        Outcome expected;
    };
    const Case cases[] = {
        // Wine reports a reset from the peer as an orderly close; Windows and Linux as 10054.
        {"reset before the status line",
         {Step::receive(), Step::reset()},
         {false, test_support::running_under_wine() ? message_connection_closed : socket_message(10054)}},
        {"reset inside the status line",
         {Step::receive(), Step::send("HTTP/1.1 2"), Step::wait(50ms), Step::reset()},
         {false, message_connection_closed}},
        {"reset in a body read to the close",
         {Step::receive(), Step::send("HTTP/1.1 200 OK\r\n\r\n1.5"), Step::wait(50ms), Step::reset()},
         {true, "1.5"}},
    };
    for (const auto& c : cases) {
        ScriptedServer server({c.script});
        Outcome got = fetch_document(server);
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.text, c.expected.text) << c.name;
    }
}

TEST(HttpClient, CookieOfTheFirstResponseGoesWithTheSecond) {
    ScriptedServer server(
        {{Step::receive(),
          Step::send(
              "HTTP/1.1 200 OK\r\nSet-Cookie: session=abc; Path=/kb\r\nSet-Cookie: other=1; Path=/x\r\n"
              "Content-Length: 3\r\n\r\n1.5"),
          Step::receive(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}});
    HttpClient client;
    update::fetch_version_document(client, server.host());
    base::ByteBuffer archive;
    update::fetch_update_archive(client, server.host(), "1.5", archive);
    server.wait_for_scripts(1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], expected_request("/kb/1.5/update.zip", server.host(), "session=abc"));
}

TEST(HttpClient, ConnectionsAreReopenedWhenClosed) {
    struct Case {
        const char* name;
        std::string first_response;
        bool server_closes; // after the first response, while the user would read the dialog
    };
    const Case cases[] = {
        {"server closes the kept connection", ok_15, true},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection:  Close \r\nContent-Length: 3\r\n\r\n1.5",
         false},
        {"unasked data is dropped before the request", ok_15 + "HTTP/1.1 200 OK\r\n\r\nstale", false},
    };
    for (const auto& c : cases) {
        Script first = {Step::receive(), Step::send(c.first_response)};
        if (c.server_closes) first.push_back(Step::close());
        const bool reopens =
            c.server_closes || std::string(c.first_response).find("Close") != std::string::npos;
        std::vector<Script> scripts = {first};
        Script second = {Step::receive(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nPK")};
        if (reopens)
            scripts.push_back(second);
        else
            scripts[0].insert(scripts[0].end(), second.begin(), second.end());
        ScriptedServer server(scripts);

        HttpClient client;
        EXPECT_EQ(update::fetch_version_document(client, server.host()), "1.5") << c.name;
        server.wait_for_scripts(c.server_closes ? 1 : 0);
        base::ByteBuffer archive;
        update::fetch_update_archive(client, server.host(), "1.5", archive);
        EXPECT_EQ(archive.view(), "PK") << c.name;
        EXPECT_EQ(server.connections_accepted(), reopens ? 2u : 1u) << c.name;
    }
}

TEST(HttpClient, ConnectFailures) {
    std::uint16_t unused_port;
    {
        net::Listener probe; // a port that was free a moment ago and has nobody listening now
        unused_port = probe.port();
    }
    HttpClient client;
    try {
        update::fetch_version_document(client, "127.0.0.1:" + std::to_string(unused_port));
        FAIL() << "connected";
    } catch (const SocketFailure& f) {
        EXPECT_EQ(f.number(), 10061);
        EXPECT_STREQ(f.what(), "Socket-Fehler # 10061Verbindung abgelehnt.\r\n");
    }
    try {
        update::fetch_version_document(client, "no-such-host.invalid");
        FAIL() << "resolved";
    } catch (const SocketFailure& f) {
        EXPECT_EQ(f.number(), 11001);
        EXPECT_STREQ(f.what(), "Socket-Fehler # 11001Host nicht gefunden.\r\n");
    }
}

TEST(HttpClient, ReadTimeOut) {
    ScriptedServer server({{Step::receive(), Step::send("HTTP/1.1 200 OK\r\n"), Step::wait(2s)}});
    Outcome got = fetch_document(server, {default_connect_timeout, 200ms});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, message_read_timeout);
}

TEST(HttpClient, LargeBodiesAndAbsurdLengths) {
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    ScriptedServer server(
        {{Step::receive(),
          Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"),
          Step::send(big.substr(0, 1000)), Step::wait(20ms), Step::send(big.substr(1000))},
         {Step::receive(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846976\r\n\r\nPK"),
          Step::close()}});
    HttpClient client;
    base::ByteBuffer archive;
    update::fetch_update_archive(client, server.host(), "2", archive);
    EXPECT_TRUE(archive.view() == big);
    EXPECT_EQ(archive.capacity(), big.size()); // grown to the announced length once

    // 2^60 announced, two bytes sent: nothing near that is reserved, and the fetch fails.
    base::ByteBuffer absurd;
    try {
        HttpClient second;
        update::fetch_update_archive(second, server.host(), "3", absurd);
        FAIL() << "succeeded";
    } catch (const base::Failure& f) {
        EXPECT_STREQ(f.what(), message_connection_closed);
    }
    EXPECT_LE(absurd.capacity(), max_upfront_reservation);
    EXPECT_EQ(absurd.view(), "PK");
}

TEST(SplitUrl, HostPortAndTarget) {
    Url u = split_url("http://127.0.0.1:8080/kb/1.5/update.zip");
    EXPECT_EQ(u.host, "127.0.0.1");
    EXPECT_EQ(u.port, 8080);
    EXPECT_EQ(u.target, "/kb/1.5/update.zip");
    u = split_url("http://updates.example.com/kb/ a b /update.zip");
    EXPECT_EQ(u.host, "updates.example.com");
    EXPECT_EQ(u.port, 80);
    EXPECT_EQ(u.target, "/kb/ a b /update.zip");
}

TEST(PercentEncodeSegment, OnlyWhatAPathCannotHold) {
    const std::pair<std::string, std::string> cases[] = {
        {"1.5", "1.5"},
        {"15E-1", "15E-1"},
        {"+2", "+2"},
        {" 2 ", "%202%20"},
        {"1\r\n", "1%0D%0A"},
        {"%41#?/", "%2541%23%3F%2F"},
        {"\xC3\xA4\x7F", "%C3%A4%7F"},
        {"a~b_c:d@e", "a~b_c:d@e"},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(percent_encode_segment(text), encoded) << text;
}

TEST(SocketMessage, NumbersAndTexts) {
    EXPECT_EQ(socket_message(10060), "Socket-Fehler # 10060Zeitüberschreitung bei Verbindung.\r\n");
    EXPECT_EQ(socket_message(10066), "Socket-Fehler # 10066Verzeichnis ist nicht leer\r\n");
    EXPECT_EQ(socket_message(12345), "Socket-Fehler # 12345\r\n");
}

} // namespace
} // namespace kolbrin::net
