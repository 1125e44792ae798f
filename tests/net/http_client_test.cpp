/*
 * Drives the HTTP client over real local sockets, through the two update fetches, against servers
 * that follow a script. A test writes the server's side as steps, one script for each connection
 * it expects, then compares the fetched text or the failure's message, the requests the server
 * recorded and the number of connections it accepted. Reusing one client between fetches is what
 * puts kept connections and cookies to the test; a new client starts without them. Where recorded
 * requests or a server's close matter to what follows, the test first waits for the scripts to
 * finish. Other tests need no server: they feed the response reader from memory or check
 * certificate names, address order, server settings, percent-encoding and socket messages
 * directly.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/failure.hpp"
#include "net/http_response.hpp"
#include "net/net_failure.hpp"
#include "net/socket_waits.hpp"
#include "net/tls.hpp"
#include "support/platform.hpp"
#include "support/scripted_server.hpp"
#include "update/update_server.hpp"

namespace kolbrin::net {
namespace {

using namespace std::chrono_literals;
using test_support::Script;
using test_support::ScriptedServer;
using test_support::Step;

// Builds the request byte for byte, so the comparisons also pin the order of the headers. An empty
// cookie leaves the whole Cookie line out. The proxy test cuts this text at fixed places, "GET "
// in front and the empty line at the end, and so depends on its shape.
std::string expected_request(const std::string& target, const std::string& host,
                             const std::string& cookie = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\n"
           "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n" +
           (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
}

// Requests whose progress nobody watches.
update::ArchiveSink quiet;

// The archive bound of these tests; the program's own is a build setting.
constexpr std::uint64_t archive_limit = 16 << 20;

// Framed by its length, so the connection can serve another request afterwards; the tests of kept
// connections rely on that.
const std::string ok_15 = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n1.5";

// Takes the script by value: a shared beginning such as `first_then` stays unchanged, and several
// steps can be chained.
Script operator+(Script script, Step step) {
    script.push_back(std::move(step));
    return script;
}

// What one fetch of the version document gave: its text, or the failure's message.
struct Outcome {
    bool ok;
    // fetch_archive further down puts the archive's size here, in decimal, instead of its bytes.
    std::string text;
};

// Makes a client for each call, so no connection or cookie passes from one table row to the next.
// Only base::Failure becomes an outcome; another exception leaves the helper and fails the test.
Outcome fetch_document(const ScriptedServer& server, const HttpLimits& limits = {}) {
    HttpClient client(limits);
    try {
        return {true, update::fetch_version_document(client, server.address(), quiet)};
    } catch (const base::Failure& f) {
        return {false, f.what()};
    }
}

TEST(HttpClient, RequestsGoOnTheWireExactly) {
    // Both exchanges stand in one script, which means on one connection: the archive request has
    // to arrive where the version request did.
    ScriptedServer server({{Step::receive(), Step::send(ok_15), Step::receive(),
                            Step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nPK")}});
    HttpClient client;
    EXPECT_EQ(update::fetch_version_document(client, server.address(), quiet), "1.5");
    base::ByteBuffer archive;
    // The version text goes untrimmed into the target, percent-encoded where a path cannot hold it.
    update::fetch_update_archive(client, server.address(), " 1.5 \xC3\xA4", archive, archive_limit, quiet);
    EXPECT_EQ(archive.view(), "PK");
    // The script ends after its second answer, so once it has finished both requests are on
    // record.
    server.wait_for_scripts(1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], expected_request("/kb/newest", server.host()));
    // The space becomes %20 and the two UTF-8 bytes of the umlaut become %C3%A4, one escape for
    // each byte. The dot stays as it is.
    EXPECT_EQ(requests[1], expected_request("/kb/%201.5%20%C3%A4/update.zip", server.host()));
    EXPECT_EQ(server.connections_accepted(), 1u); // one kept connection for both
}

TEST(HttpClient, ResponsesAndTheirFraming) {
    // The capital letter is deliberate input: the name of the transfer coding is matched in any
    // case.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string response; // sent, then the connection is closed
        Outcome expected;
    };
    // In the row with extensions, "1;name=v" announces one byte and " 2 ; x" two, so "1" and ".5"
    // join to "1.5". Sizes are hexadecimal: the cut-off chunk announces "10", which is 16 bytes,
    // and only three come. For the line limit, "X: " and 16,381 characters make 16,384 bytes
    // without the line end and pass, while 16,400 characters after the same prefix fail. A
    // connection that ends among the header lines ends the head and gives an empty document,
    // whereas an unfinished status line is a failure.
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
        // Every 1xx but 101 is interim, Early Hints among them.
        {"103 Early Hints then 200",
         "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + ok_15,
         {true, "1.5"}},
        {"102 and 199 then 200",
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 199 Later\r\n\r\n" + ok_15,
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
        // The close after the response gives a body without a length or chunks its end, and lets
        // the cut-off rows fail at once instead of waiting for a time-out.
        ScriptedServer server({{Step::receive(), Step::send(c.response), Step::close()}});
        Outcome got = fetch_document(server);
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.text, c.expected.text) << c.name;
        // One request in each row: a redirect is not followed, and a failure on a fresh connection
        // is not tried again.
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
}

// A source that gives `bytes`, then ends in order (0, as after a close_notify) or is cut off (a
// failure of kind connection_lost, as a bare TCP end under TLS).
class EndingSource : public ByteSource {
public:
    // `orderly` chooses which of the two ends comes after the last byte.
    EndingSource(std::string bytes, bool orderly) : bytes_(std::move(bytes)), orderly_(orderly) {}
    std::size_t receive(char* data, std::size_t size) override {
        // The end is reported only to a call made after the last byte was handed out, so a reader
        // that stops at a known length never meets it.
        if (at_ == bytes_.size()) {
            if (orderly_) return 0;
            throw ConnectionClosedFailure();
        }
        // Gives at most what was asked for and remembers the position, so a small buffer receives
        // the response in several pieces.
        const std::size_t n = std::min(size, bytes_.size() - at_);
        bytes_.copy(data, n, at_);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    bool orderly_;
    std::size_t at_ = 0;
};

// Where the source tells an orderly end from a cut (TLS), a body framed by the connection's end
// counts only after an orderly one; elsewhere (plain HTTP) either end ends it, as before. Bodies
// framed by their length or chunks are whole at their end, whatever follows.
TEST(ResponseReader, ABodyEndedByTheConnectionNeedsAnOrderlyEndWhereOneIsTold) {
    const std::string by_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n1";
    const std::string by_length = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n1.5";
    struct Case {
        const char* name;
        std::string response;
        // `orderly` is how the source ends; `confirmed_end` tells the reader whether its source
        // can tell the two ends apart. The same cut fails the body when it is true and merely ends
        // the body when it is false.
        bool orderly, confirmed_end;
        std::optional<std::string> body; // none: cut off
    };
    // In the last row the reader has its three bytes before the source would report the cut, so
    // the cut does no harm there.
    const Case cases[] = {
        {"by the close, orderly, TLS", by_close, true, true, "1"},
        {"by the close, cut, TLS", by_close, false, true, std::nullopt},
        {"by the close, cut, plain", by_close, false, false, "1"},
        {"by its length, cut after it, TLS", by_length, false, true, "1.5"},
    };
    for (const Case& c : cases) {
        EndingSource source(c.response, c.orderly);
        std::vector<char> buffer;
        const ResponseLimits limits;
        ResponseReader reader(source, limits, buffer, c.confirmed_end);
        ResponseHead head = reader.read_head();
        base::ByteBuffer body;
        try {
            reader.read_body(head, body, 1024);
            // Wrapping the body in an optional checks both ways: where the row expects a cut,
            // c.body is empty and the comparison fails, so a body wrongly taken as whole shows
            // here. The catch below fails in the opposite case.
            EXPECT_EQ(std::optional(std::string(body.view())), c.body) << c.name;
        } catch (const CutResponseFailure& f) {
            EXPECT_FALSE(c.body) << c.name;
            EXPECT_EQ(f.message(), "Die Verbindung wurde vor dem Ende der Antwort getrennt");
            EXPECT_EQ(f.kind(), base::FailureKind::connection_lost);
        }
    }
}

// The one rule both targets hold a certificate's name to.
TEST(CertificateName, AWildcardIsAWholeLeftMostLabelStandingForOne) {
    struct Case {
        const char* name;
        const char* host;
        bool matches;
    };
    // "*.kolbrin.test" covers "secure.kolbrin.test", where the star stands for "secure";
    // "kolbrin.test" leaves nothing for it and "a.secure.kolbrin.test" needs two labels. A star
    // mixed with letters, or in a later label, matches nothing. "*.test" is refused for
    // "kolbrin.test" although the star would stand for exactly one label, because a single label
    // after the star is too few. Letters compare without regard to case.
    const Case cases[] = {
        {"secure.kolbrin.test", "secure.kolbrin.test", true},
        {"SECURE.Kolbrin.test", "secure.kolbrin.TEST", true},
        {"other.kolbrin.test", "secure.kolbrin.test", false},
        {"*.kolbrin.test", "secure.kolbrin.test", true},
        {"*.kolbrin.test", "kolbrin.test", false},
        {"*.kolbrin.test", "a.secure.kolbrin.test", false},
        {"sec*.kolbrin.test", "secure.kolbrin.test", false},
        {"*ure.kolbrin.test", "secure.kolbrin.test", false},
        {"s*e.kolbrin.test", "secure.kolbrin.test", false},
        {"secure.*.test", "secure.kolbrin.test", false},
        {"*.*.test", "secure.kolbrin.test", false},
        {"*.test", "kolbrin.test", false},
        {"*", "localhost", false},
        {"", "localhost", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(certificate_name_matches(c.name, c.host), c.matches) << c.name << " for " << c.host;
}

TEST(HttpClient, StatusFailuresCarryCodeAndBodyText) {
    // The length counts bytes, not characters: the six letters of the body take seven, as the
    // umlaut needs two in UTF-8.
    ScriptedServer server(
        {{Step::receive(), Step::send("HTTP/1.1 503 Busy\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: 7\r\n\r\nsp\xC3\xA4ter")}});
    HttpClient client;
    try {
        // The status line is the failure's message; the body is read all the same, so that a
        // caller can get at the server's explanation through body_text().
        update::fetch_version_document(client, server.address(), quiet);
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
    // How far the response had come decides the message. With no byte received, the socket's own
    // error is reported; inside the status line it is the closed connection; in a body that runs
    // to the close, over plain HTTP, the reset counts as the end and the text is kept. The 50 ms
    // pauses let the client read the bytes first, since a reset can discard data still waiting to
    // be read.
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
    // The first cookie's path /kb covers /kb/1.5/update.zip, so it goes along; the second is for
    // /x and must stay out of the request.
    ScriptedServer server(
        {{Step::receive(),
          Step::send(
              "HTTP/1.1 200 OK\r\nSet-Cookie: session=abc; Path=/kb\r\nSet-Cookie: other=1; Path=/x\r\n"
              "Content-Length: 3\r\n\r\n1.5"),
          Step::receive(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}});
    // The cookies live in the client, so both fetches have to use the same one.
    HttpClient client;
    update::fetch_version_document(client, server.address(), quiet);
    base::ByteBuffer archive;
    update::fetch_update_archive(client, server.address(), "1.5", archive, archive_limit, quiet);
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
    // The third row sends a second response nobody asked for. HTTP/1.1 matches responses to
    // requests by order alone, so unless the client drops those bytes, "stale" would be taken for
    // the archive.
    const Case cases[] = {
        {"server closes the kept connection", ok_15, true},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection:  Close \r\nContent-Length: 3\r\n\r\n1.5",
         false},
        {"unasked data is dropped before the request", ok_15 + "HTTP/1.1 200 OK\r\n\r\nstale", false},
    };
    for (const auto& c : cases) {
        Script first = {Step::receive(), Step::send(c.first_response)};
        if (c.server_closes) first.push_back(Step::close());
        // Tells whether the client is expected to open a second connection. The search is for a
        // capital "Close", which only the second row's header contains; a new row that writes the
        // token in small letters would be set up as a kept connection.
        const bool reopens =
            c.server_closes || std::string(c.first_response).find("Close") != std::string::npos;
        std::vector<Script> scripts = {first};
        Script second = {Step::receive(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nPK")};
        // The answer to the archive request goes into a script of its own when a new connection is
        // due, and onto the end of the first script when the old one must be used again.
        if (reopens)
            scripts.push_back(second);
        else
            scripts[0].insert(scripts[0].end(), second.begin(), second.end());
        ScriptedServer server(scripts);

        HttpClient client;
        EXPECT_EQ(update::fetch_version_document(client, server.address(), quiet), "1.5") << c.name;
        // Waits only where the server closes, so that the close has happened before the next
        // request is made. In the kept case the first script still waits for that request, and
        // waiting here for its end would hold up the very fetch that lets it finish.
        server.wait_for_scripts(c.server_closes ? 1 : 0);
        base::ByteBuffer archive;
        update::fetch_update_archive(client, server.address(), "1.5", archive, archive_limit, quiet);
        EXPECT_EQ(archive.view(), "PK") << c.name;
        EXPECT_EQ(server.connections_accepted(), reopens ? 2u : 1u) << c.name;
    }
}

TEST(HttpClient, KeepsTheConnectionOnlyWhereTheResponseAllows) {
    struct Case {
        const char* name;
        std::string first_response;
        bool kept;
    };
    // HTTP/1.1 keeps the connection unless told otherwise, HTTP/1.0 only with Keep-Alive, and a
    // "close" among several tokens outweighs a "keep-alive" beside it. The last row has a readable
    // code but no known version: its document is taken, its connection is not kept.
    const Case cases[] = {
        {"HTTP/1.1", ok_15, true},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n1.5", false},
        {"HTTP/1.0 with keep-alive",
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\n1.5", true},
        {"close among other tokens",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 3\r\n\r\n1.5", false},
        {"no version", "HTP 200 OK\r\nContent-Length: 3\r\n\r\n1.5", false},
    };
    const std::string pk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nPK";
    for (const auto& c : cases) {
        // A server that does not keep the connection closes it only a little later: a request
        // sent on it meanwhile would be lost.
        std::vector<Script> scripts =
            c.kept ? std::vector<Script>{{Step::receive(), Step::send(c.first_response), Step::receive(),
                                          Step::send(pk)}}
                   : std::vector<Script>{
                         {Step::receive(), Step::send(c.first_response), Step::wait(300ms), Step::close()},
                         {Step::receive(), Step::send(pk)}};
        ScriptedServer server(scripts);
        HttpClient client;
        EXPECT_EQ(update::fetch_version_document(client, server.address(), quiet), "1.5") << c.name;
        base::ByteBuffer archive;
        EXPECT_NO_THROW(
            update::fetch_update_archive(client, server.address(), "1.5", archive, archive_limit, quiet))
            << c.name;
        EXPECT_EQ(archive.view(), "PK") << c.name;
        // The archive arrives either way; the count is what shows whether the first connection was
        // used again.
        EXPECT_EQ(server.connections_accepted(), c.kept ? 1u : 2u) << c.name;
    }
}

TEST(HttpClient, AKeptConnectionFoundDeadIsRetriedOnceOnANewOne) {
    const std::string pk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nPK";
    // The server takes the second request on the kept connection and has answered nothing yet;
    // each row adds what happens to that connection next.
    const Script first_then = {Step::receive(), Step::send(ok_15), Step::receive()};
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        Outcome expected;
        // Counts the first connection too: 2 means that the archive request was sent again on a
        // new one.
        std::size_t connections;
    };
    // In "only once" the repeated request meets a close on a fresh connection, and that is the
    // failure the caller gets. In the last row a piece of a status line has already arrived, so
    // the request is not repeated: the second script stays unused and the count stays at 1.
    const Case cases[] = {
        {"closed before any byte",
         {first_then + Step::close(), {Step::receive(), Step::send(pk)}},
         {true, "PK"},
         2},
        {"reset before any byte",
         {first_then + Step::reset(), {Step::receive(), Step::send(pk)}},
         {true, "PK"},
         2},
        {"only once",
         {first_then + Step::close(), {Step::receive(), Step::close()}},
         {false, message_connection_closed},
         2},
        {"not after part of the response",
         {first_then + Step::send("HTTP/1.1 2") + Step::close(), {Step::receive(), Step::send(pk)}},
         {false, message_connection_closed},
         1},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.scripts);
        HttpClient client;
        EXPECT_EQ(update::fetch_version_document(client, server.address(), quiet), "1.5") << c.name;
        base::ByteBuffer archive;
        // Begins as a success with no text; a failure replaces both fields, so a fetch that passes
        // where a row expects a failure is noticed.
        Outcome got{true, ""};
        try {
            update::fetch_update_archive(client, server.address(), "1.5", archive, archive_limit, quiet);
            got.text = std::string(archive.view());
        } catch (const base::Failure& f) {
            got = {false, f.what()};
        }
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.text, c.expected.text) << c.name;
        EXPECT_EQ(server.connections_accepted(), c.connections) << c.name;
    }
}

TEST(HttpClient, ConnectFailures) {
    std::uint16_t unused_port;
    {
        // The listener closes at the end of this block, which frees its port. The connect that
        // follows is then refused at once instead of timing out.
        net::Listener probe; // a port that was free a moment ago and has nobody listening now
        unused_port = probe.port();
    }
    HttpClient client;
    try {
        update::fetch_version_document(client, {"127.0.0.1", unused_port}, quiet);
        FAIL() << "connected";
    } catch (const SocketFailure& f) {
        EXPECT_EQ(f.number(), 10061);
        // Number and text follow each other without a space, and what() ends in a line break; the
        // comparison holds both as they are.
        EXPECT_STREQ(f.what(), "Socket-Fehler # 10061Verbindung abgelehnt.\r\n");
    }
    try {
        // The top-level name .invalid is reserved and never resolves, so this fails in the lookup,
        // before any connect.
        update::fetch_version_document(client, {"no-such-host.invalid"}, quiet);
        FAIL() << "resolved";
    } catch (const SocketFailure& f) {
        EXPECT_EQ(f.number(), 11001);
        EXPECT_STREQ(f.what(), "Socket-Fehler # 11001Host nicht gefunden.\r\n");
    }
}

TEST(HttpClient, EveryAddressOfBothFamilies) {
    // A server on ::1 alone, reached by its literal (the Host header carries it in brackets) and,
    // where the test may name hosts, by a name with that address only; a name whose first
    // address refuses: the second is taken at once, without waiting out the stagger.
    ScriptedServer v6({{Step::receive(), Step::send(ok_15)}, {Step::receive(), Step::send(ok_15)}}, true);
    // The IPv4 server has a port of its own, at which ::1 refuses. That refusal is what the
    // two-address name below depends on.
    ScriptedServer v4({{Step::receive(), Step::send(ok_15)}});
    HttpClient client;
    EXPECT_EQ(update::fetch_version_document(client, {"::1", v6.address().port}, quiet), "1.5");
    // Only the first of the two scripts has run by now; the second waits for the client that comes
    // by name, which has no connection to reuse.
    v6.wait_for_scripts(1);
    EXPECT_EQ(v6.requests().at(0),
              expected_request("/kb/newest", "[::1]:" + std::to_string(v6.address().port)));

    const test_support::HostNames names(
        "::1 v6only.kolbrin.test\n::1 two.kolbrin.test\n127.0.0.1 two.kolbrin.test");
    // The literal address above needs no names and has been checked by this point; only the rest
    // is given up.
    if (!names.made()) {
        // Under Wine the names resolve through the machine's own resolver, which a test never changes.
        if (test_support::running_under_wine()) GTEST_SKIP() << "no host names of the test's own under Wine";
        SKIP_OR_FAIL_IN_CI("no host names of the test's own here (see tests/support/in_pid_namespace.sh)");
    }
    HttpClient by_name;
    EXPECT_EQ(update::fetch_version_document(by_name, {"v6only.kolbrin.test", v6.address().port}, quiet),
              "1.5");
    // Nothing listens on ::1 at the IPv4 server's port.
    HttpClient two;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(update::fetch_version_document(two, {"two.kolbrin.test", v4.address().port}, quiet), "1.5");
    // A refusal must move on to the next address at once. Had the client waited out the stagger,
    // the fetch would have taken at least that long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, connect_stagger);
    // Every address refused: the failure of the last one tried.
    std::uint16_t unused_port;
    {
        // As in ConnectFailures, a port just given up, so that both addresses of the name refuse.
        net::Listener probe;
        unused_port = probe.port();
    }
    try {
        HttpClient none;
        update::fetch_version_document(none, {"two.kolbrin.test", unused_port}, quiet);
        ADD_FAILURE() << "connected";
    } catch (const SocketFailure& f) {
        EXPECT_EQ(f.number(), 10061);
    }
}

TEST(Connection, TheFamiliesTakeTurns) {
    // RFC 8305, section 4: the resolver's order within each family, beginning with the family of
    // the first address.
    const auto is_v6 = [](const std::string& a) { return a.find(':') != std::string::npos; };
    // Traced for the second row: ::1 comes first, so the IPv4 address takes the next turn; then
    // that family is used up and ::2, ::3 and ::4 follow in the resolver's order. The third row
    // starts with IPv4 and alternates until both lists are empty.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{}, {}},
        {{"::1", "::2", "::3", "::4", "1.1.1.1"}, {"::1", "1.1.1.1", "::2", "::3", "::4"}},
        {{"1.1.1.1", "2.2.2.2", "::1", "::2"}, {"1.1.1.1", "::1", "2.2.2.2", "::2"}},
        {{"::1", "1.1.1.1", "::2", "2.2.2.2"}, {"::1", "1.1.1.1", "::2", "2.2.2.2"}},
        {{"1.1.1.1", "2.2.2.2"}, {"1.1.1.1", "2.2.2.2"}},
    };
    for (const auto& [resolved, tried] : cases)
        EXPECT_EQ(interleave_families(resolved, is_v6), tried);
}

TEST(HttpClient, ThroughAProxy) {
    // The scripted server plays the proxy: the request names the whole URL, the headers are the
    // direct request's, caches are told not to answer from a stored copy, the credentials come
    // last; a kept connection serves only the same server by the same proxy.
    ScriptedServer proxy(
        {{Step::receive(), Step::send(ok_15), Step::receive(), Step::send(ok_15)},
         {Step::receive(),
          Step::send("HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n")}});
    std::vector<std::string> asked;
    // The route callback gets the URL about to be fetched and returns the way to it. This one
    // notes the URL and names the scripted server as the proxy, with credentials.
    HttpClient client({}, [&](const Url& url, const Tick&) -> Route {
        asked.push_back(url.server.text() + url.target);
        return Proxy{proxy.address(), "user", "pass"};
    });
    const Authority origin{"updates.kolbrin.example", 8080};
    EXPECT_EQ(update::fetch_version_document(client, origin, quiet), "1.5");
    EXPECT_EQ(update::fetch_version_document(client, origin, quiet), "1.5");
    try {
        // A different origin through the same proxy must not reuse the kept connection, so this
        // request meets the second script and its 407, which surfaces as an ordinary status
        // failure.
        update::fetch_version_document(client, {"other.kolbrin.example"}, quiet);
        ADD_FAILURE() << "a 407 was taken for the document";
    } catch (const HttpStatusFailure& f) {
        EXPECT_EQ(f.message(), "HTTP/1.1 407 Proxy Authentication Required");
    }
    proxy.wait_for_scripts(2);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string direct = expected_request("/kb/newest", "updates.kolbrin.example:8080");
    // Starting at 4 drops "GET ", and a length of size - 6 also leaves off the last two bytes, the
    // empty line, so that the proxy's headers can be appended to the same head. The Basic value is
    // the Base64 form of "user:pass".
    EXPECT_EQ(requests[0], "GET http://updates.kolbrin.example:8080" + direct.substr(4, direct.size() - 6) +
                               "Cache-Control: no-cache\r\nPragma: no-cache\r\n"
                               "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    EXPECT_EQ(requests[1], requests[0]);
    // Port 80 is the default for http and appears neither in the URL nor in the Host header,
    // unlike 8080 above.
    EXPECT_TRUE(requests[2].starts_with(
        "GET http://other.kolbrin.example/kb/newest HTTP/1.1\r\nHost: other.kolbrin.example\r\n"));
    EXPECT_EQ(proxy.connections_accepted(), 2u);
    // Asked once for each URL: a proxy script may route by path.
    EXPECT_EQ(asked, (std::vector<std::string>{"updates.kolbrin.example:8080/kb/newest",
                                               "other.kolbrin.example/kb/newest"}));
}

TEST(HttpClient, AFailureOnTheWayToAProxyNamesIt) {
    std::uint16_t closed_port;
    {
        net::Listener probe;
        closed_port = probe.port();
    }
    // The exact suffix, with host and port but neither user nor password; the comparison below
    // would notice if the credentials got into the message.
    const std::string via = " (über den Proxy 127.0.0.1:" + std::to_string(closed_port) + ")";
    // Made field by field: mingw's GCC warns falsely of one built as an aggregate.
    Proxy proxy;
    proxy.server = *parse_authority("127.0.0.1:" + std::to_string(closed_port));
    proxy.user = "kolbrin";
    proxy.password = "geheim";
    HttpClient client({}, [&](const Url&, const Tick&) -> Route { return proxy; });
    try {
        update::fetch_version_document(client, {"updates.kolbrin.example"}, quiet);
        ADD_FAILURE() << "connected";
    } catch (const SocketFailure& f) {
        // Refused, not "host not found": the client went to the proxy and did not look the
        // origin's name up itself.
        EXPECT_EQ(f.number(), 10061);
        // message() carries no line break between the text and the suffix, whereas what() ends in
        // one for a plain socket failure.
        EXPECT_EQ(f.message(), "Socket-Fehler # 10061Verbindung abgelehnt." + via);
    }
    // A route that cannot be had fails the request before anything is sent.
    ScriptedServer server({{Step::receive(), Step::send(ok_15)}});
    HttpClient refused({}, [](const Url&, const Tick&) -> Route {
        throw base::Failure("Die Proxy-Einstellung ...", base::FailureKind::setting);
    });
    EXPECT_THROW(update::fetch_version_document(refused, server.address(), quiet), base::Failure);
    // The server is ready and would answer, so a count of zero shows that the exception from the
    // route stopped the request before any connect.
    EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST(HttpClient, ThroughASocks5Tunnel) {
    // The scripted server plays the SOCKS proxy and, once the tunnel stands, the origin server at
    // its far end: the request there is the direct one, without the cache headers.
    const auto port_bytes = [](std::uint16_t port) {
        // SOCKS sends ports with the high byte first: 1080 is 0x0438 and becomes 04 38, 8080 is
        // 0x1F90 and becomes 1F 90.
        return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    };
    const std::string granted = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8) + port_bytes(1080);
    const std::string name = "updates.kolbrin.example";
    // The connect request with the target as a name: the four fixed bytes, one byte for the length
    // (23 here), the name itself and the port, 30 bytes in all.
    const std::string to_name =
        std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name + port_bytes(8080);
    const Authority origin{name, 8080};
    const Script origin_answers = {Step::receive(), Step::send(ok_15)};
    const auto then = [](Script script, const Script& more) {
        script.insert(script.end(), more.begin(), more.end());
        return script;
    };
    struct Case {
        const char* name;
        ProxyKind kind;
        bool with_credentials; // user "user", password "geheim"
        Authority target;
        Script script;
        // Each entry is what one receiving step took, in order. The HTTP request is left out
        // because it is checked separately.
        std::vector<std::string> exchanged; // what the proxy received before the request
        std::string failure;                // empty: the document came
    };
    // The client's greeting: version, number of methods, the methods. Without credentials it
    // offers only "no authentication"; with them it offers the password method as well, and the
    // proxy chooses.
    const std::string none_offered("\x05\x01\x00", 3), both_offered("\x05\x02\x00\x02", 4);
    // Each part of the login has its length in front: 1 + 1 + 4 + 1 + 6 makes the 13 bytes.
    const std::string login = std::string("\x01\x04user\x06geheim", 13);
    // The byte counts in the steps split the client's stream at its message borders, so each step
    // must ask for the exact size: 4 + 4 + 2 = 10 for an IPv4 target and 4 + 16 + 2 = 22 for IPv6.
    // A literal address travels as an address even with socks5h. The reply in the second row holds
    // a name and is 16 bytes long, not 10; a client that assumed the IPv4 size would take its last
    // six bytes for the start of the HTTP response.
    const Case cases[] = {
        {"no authentication, the name to the proxy",
         ProxyKind::socks5h,
         false,
         origin,
         then({Step::receive_bytes(3), Step::send(std::string("\x05\x00", 2)),
               Step::receive_bytes(to_name.size()), Step::send(granted)},
              origin_answers),
         {none_offered, to_name},
         ""},
        {"user and password",
         ProxyKind::socks5h,
         true,
         origin,
         then({Step::receive_bytes(4), Step::send("\x05\x02"), Step::receive_bytes(login.size()),
               Step::send(std::string("\x01\x00", 2)), Step::receive_bytes(to_name.size()),
               // The proxy's own address as a name this time.
               Step::send(std::string("\x05\x00\x00\x03\x09localhost\x04\x38", 16))},
              origin_answers),
         {both_offered, login, to_name},
         ""},
        {"an IPv4 address as one",
         ProxyKind::socks5,
         false,
         {"10.1.2.3", 80},
         then({Step::receive_bytes(3), Step::send(std::string("\x05\x00", 2)), Step::receive_bytes(10),
               Step::send(granted)},
              origin_answers),
         {none_offered, std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50", 10)},
         ""},
        {"an IPv6 address as one",
         ProxyKind::socks5h,
         false,
         {"2001:db8::1", 80},
         then({Step::receive_bytes(3), Step::send(std::string("\x05\x00", 2)), Step::receive_bytes(22),
               Step::send(granted)},
              origin_answers),
         {none_offered, std::string("\x05\x01\x00\x04\x20\x01\x0d\xb8", 8) + std::string(11, '\0') + "\x01" +
                            std::string("\x00\x50", 2)},
         ""},
        {"the password refused",
         ProxyKind::socks5h,
         true,
         origin,
         {Step::receive_bytes(4), Step::send("\x05\x02"), Step::receive_bytes(login.size()),
          Step::send("\x01\x01")},
         {both_offered, login},
         "Der SOCKS-Proxy hat die Anmeldung abgelehnt"},
        {"no method acceptable",
         ProxyKind::socks5h,
         false,
         origin,
         {Step::receive_bytes(3), Step::send("\x05\xFF")},
         {none_offered},
         "Der SOCKS-Proxy nimmt keine der angebotenen Anmeldungen an"},
        {"the target unreachable",
         ProxyKind::socks5h,
         false,
         origin,
         {Step::receive_bytes(3), Step::send(std::string("\x05\x00", 2)), Step::receive_bytes(to_name.size()),
          Step::send(std::string("\x05\x04\x00\x01\0\0\0\0\0\0", 10))},
         {none_offered, to_name},
         "Der SOCKS-Proxy meldet: Host nicht erreichbar"},
        {"no SOCKS proxy at all",
         ProxyKind::socks5h,
         false,
         origin,
         {Step::receive_bytes(3), Step::send("HTTP/1.1 400 Bad Request\r\n\r\n")},
         {none_offered},
         "Der SOCKS-Proxy antwortet nicht nach SOCKS 5"},
        {"closed in the middle",
         ProxyKind::socks5h,
         false,
         origin,
         {Step::receive_bytes(3), Step::send(std::string("\x05\x00", 2)), Step::receive_bytes(to_name.size()),
          Step::send(std::string("\x05\x00\x00", 3)), Step::close()},
         {none_offered, to_name},
         "Der SOCKS-Proxy hat die Verbindung geschlossen"},
    };
    for (const Case& c : cases) {
        ScriptedServer socks({c.script});
        Proxy proxy;
        proxy.server = socks.address();
        proxy.kind = c.kind;
        if (c.with_credentials) {
            proxy.user = "user";
            proxy.password = "geheim";
        }
        HttpClient client({}, [&](const Url&, const Tick&) -> Route { return proxy; });
        Outcome got{true, ""};
        try {
            got.text = update::fetch_version_document(client, c.target, quiet);
        } catch (const base::Failure& f) {
            got = {false, f.message()};
        }
        socks.wait_for_scripts(1);
        std::vector<std::string> received = socks.requests();
        // With a document fetched, the last recorded entry is the HTTP request inside the tunnel.
        // It is checked and taken off, so that the final comparison sees only the handshake in
        // both branches. After a refusal nothing is taken off, and an HTTP request sent all the
        // same would show there as an extra entry.
        if (c.failure.empty()) {
            EXPECT_EQ(got.text, "1.5") << c.name;
            ASSERT_EQ(received.size(), c.exchanged.size() + 1) << c.name;
            EXPECT_EQ(received.back(), expected_request("/kb/newest", c.target.text())) << c.name;
            received.pop_back();
        } else {
            // A failure inside the handshake names the proxy in the same way as a failed connect
            // to it does.
            EXPECT_EQ(got.text, c.failure + " (über den Proxy " + socks.address().host_and_port() + ")")
                << c.name;
        }
        EXPECT_EQ(received, c.exchanged) << c.name;
    }
}

TEST(HttpClient, ReadTimeOut) {
    // The status line arrives, then nothing for two seconds: ten times the read limit, so the
    // client has to give up while the connection is still open.
    ScriptedServer server({{Step::receive(), Step::send("HTTP/1.1 200 OK\r\n"), Step::wait(2s)}});
    HttpLimits limits;
    limits.read = 200ms;
    Outcome got = fetch_document(server, limits);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, message_read_timeout);
}

TEST(HttpClient, LargeBodiesAndAbsurdLengths) {
    // 3 MiB, well under the 16 MiB these tests allow for an archive.
    std::string big(3 << 20, '\0');
    // The first term repeats after 256 bytes; the second shifts the pattern by one for each 4 KiB.
    // A block that was lost, repeated or swapped with its neighbour therefore changes the content.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    // The first body comes in two parts with a pause, so the client has to join several reads. The
    // second script is for the client made further down.
    ScriptedServer server(
        {{Step::receive(),
          Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"),
          Step::send(big.substr(0, 1000)), Step::wait(20ms), Step::send(big.substr(1000))},
         {Step::receive(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846976\r\n\r\nPK"),
          Step::close()}});
    HttpClient client;
    base::ByteBuffer archive;
    update::fetch_update_archive(client, server.address(), "2", archive, archive_limit, quiet);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(archive.view() == big);
    EXPECT_EQ(archive.capacity(), big.size()); // grown to the announced length once

    // 2^60 announced: refused before anything is reserved or read.
    base::ByteBuffer absurd;
    try {
        HttpClient second;
        update::fetch_update_archive(second, server.address(), "3", absurd, archive_limit, quiet);
        FAIL() << "succeeded";
    } catch (const base::Failure& f) {
        EXPECT_STREQ(f.what(), message_body_too_large);
    }
    EXPECT_EQ(absurd.capacity(), 0u);
}

// What one exchange gave under `limits`, fetching the archive with the bound `max_archive`.
Outcome fetch_archive(const Script& script, const HttpLimits& limits, std::uint64_t max_archive) {
    ScriptedServer server({script});
    HttpClient client(limits);
    base::ByteBuffer archive;
    try {
        update::fetch_update_archive(client, server.address(), "2", archive, max_archive, quiet);
        // The size is enough for the rows that use this; the content is compared in
        // LargeBodiesAndAbsurdLengths.
        return {true, std::to_string(archive.size())};
    } catch (const base::Failure& f) {
        return {false, f.what()};
    }
}

std::string head_of(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sends all the data as one chunk. The framing of a body just under 1 MiB takes 14 bytes: five
// hexadecimal digits and a line end, the line end after the data, and the five bytes of the last
// chunk.
std::string chunked_body(const std::string& data, const std::string& extension = "") {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           (std::ostringstream() << std::hex << data.size()).str() + extension + "\r\n" + data +
           "\r\n0\r\n\r\n";
}

TEST(HttpClient, BoundsOnSize) {
    // For chunked bodies the framing counts towards the bound: limit - 16 data bytes and 14 of
    // framing make limit - 2 and pass, while limit - 8 would come to limit + 6 and fail.
    constexpr std::size_t limit = 1 << 20; // the archive's, for this test
    const std::string full(limit, 'z');
    // "X-N: v" lines filling `lines` lines of the head.
    auto header_lines = [](std::size_t lines, std::size_t value_length = 1) {
        std::string h;
        for (std::size_t i = 0; i < lines; ++i)
            h += "X-" + std::to_string(i) + ": " + std::string(value_length, 'v') + "\r\n";
        return h;
    };
    auto interim = [](int count) {
        std::string r;
        for (int i = 0; i < count; ++i)
            r += "HTTP/1.1 100 Continue\r\n\r\n";
        return r;
    };
    const std::string status = "HTTP/1.1 200 OK\r\n"; // 17 bytes
    // A head of exactly 64 KiB: the status line, 15 lines of 4,096 bytes, one to fill it, the empty line.
    const std::string big_lines = header_lines(15, 4096 - 8);
    // The filler is computed from the real sizes: 5 stands for "Y: " and its line end, 2 for the
    // empty line the rows add. That gives 65,536 - 17 - 61,430 - 2 - 5 = 4,082 characters. A
    // different status line or number of header lines therefore still ends at exactly 64 KiB.
    const std::string head_64k_body =
        status + big_lines + "Y: " + std::string(65536 - status.size() - big_lines.size() - 2 - 5, 'w') +
        "\r\n";
    struct Case {
        const char* name;
        std::string response;
        bool archive; // else the version document
        Outcome expected;
    };
    // Most bounds are tried from both sides. With 100 X- lines the Content-Length line is the
    // 101st and too many, with 99 it is the 100th and passes. The head one byte over is the full
    // one with one more "w" before its last line end. Ten interim responses pass and eleven fail,
    // whether they are 100 or 103.
    const Case cases[] = {
        {"archive of the limit", head_of(limit) + full, true, {true, std::to_string(limit)}},
        {"archive announced one byte over", head_of(limit + 1) + "PK", true, {false, message_body_too_large}},
        {"archive to the close, one byte over",
         "HTTP/1.0 200 OK\r\n\r\n" + full + "z",
         true,
         {false, message_body_too_large}},
        {"archive to the close, the limit",
         "HTTP/1.0 200 OK\r\n\r\n" + full,
         true,
         {true, std::to_string(limit)}},
        {"chunked archive one byte over",
         chunked_body(full.substr(0, limit - 8)),
         true,
         {false, message_body_too_large}}, // its framing counts as well
        {"chunked archive within",
         chunked_body(full.substr(0, limit - 16)),
         true,
         {true, std::to_string(limit - 16)}},
        {"chunk extensions count",
         [] {
             // Only five bytes of content, but each round sends 16,004 bytes of size line and
             // three of data, 80,035 in all, more than the document's 64 KiB. Each size line stays
             // below the 16,384 a line may have, so it is the bound on the body that stops this.
             std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
             for (int i = 0; i < 5; ++i)
                 r += "1;" + std::string(16000, 'e') + "\r\nx\r\n";
             return r + "0\r\n\r\n";
         }(),
         false,
         {false, message_body_too_large}},
        {"version document of 64 KiB",
         head_of(65536) + std::string(65536, ' '),
         false,
         {true, std::string(65536, ' ')}},
        {"version document over 64 KiB",
         head_of(65537) + std::string(65537, ' '),
         false,
         {false, message_body_too_large}},
        {"version document to the close over 64 KiB",
         "HTTP/1.0 200 OK\r\n\r\n" + std::string(65537, ' '),
         false,
         {false, message_body_too_large}},
        {"100 header lines",
         status + header_lines(100) + "Content-Length: 0\r\n\r\n",
         false,
         {false, message_too_many_header_lines}},
        {"99 header lines and the length",
         status + header_lines(99) + "Content-Length: 1\r\n\r\n7",
         false,
         {true, "7"}},
        {"head of 64 KiB", head_64k_body + "\r\n", false, {true, ""}},
        {"head one byte over",
         head_64k_body.substr(0, head_64k_body.size() - 2) + "w\r\n\r\n",
         false,
         {false, message_head_too_large}},
        {"10 interim responses", interim(10) + ok_15, false, {true, "1.5"}},
        {"11 interim responses", interim(11) + ok_15, false, {false, message_too_many_interim_responses}},
        {"11 Early Hints",
         [] {
             std::string r;
             for (int i = 0; i < 11; ++i)
                 r += "HTTP/1.1 103 Early Hints\r\n\r\n";
             return r;
         }() +
             ok_15,
         false,
         {false, message_too_many_interim_responses}},
        // A failure's body is cut off, not a failure of its own: the status line stays the message.
        {"404 with a large body",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'),
         false,
         {false, "HTTP/1.1 404 Not Found"}},
    };
    for (const auto& c : cases) {
        // The close is needed by the HTTP/1.0 rows, whose body has no other end.
        const Script script = {Step::receive(), Step::send(c.response), Step::close()};
        Outcome got;
        // Only the archive's bound is handed in by the caller; the version document is fetched
        // through the usual helper and held to 64 KiB.
        if (c.archive) {
            got = fetch_archive(script, {}, limit);
        } else {
            ScriptedServer server({script});
            got = fetch_document(server);
        }
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.text, c.expected.text) << c.name;
    }
}

TEST(HttpClient, BoundsOnTime) {
    HttpLimits limits;
    // Longer than any pause in the scripts, so the time-out of a single read cannot fire first and
    // hide the limits under test.
    limits.read = 2s;
    limits.head = 400ms;
    limits.body_window = 300ms;
    limits.body_floor = 1024;
    // `count` sends of `bytes`, `every` apart.
    auto trickle = [](Script script, const std::string& bytes, int count, std::chrono::milliseconds every) {
        // The pause also follows the last send, so a script lasts `count` times `every`; the calls
        // nest, the innermost giving the first bytes.
        for (int i = 0; i < count; ++i) {
            script.push_back(Step::send(bytes));
            script.push_back(Step::wait(every));
        }
        return script;
    };
    const Script request = {Step::receive()};
    struct Case {
        const char* name;
        Script script;
        Outcome expected;
    };
    const Case cases[] = {
        {"head trickled past its deadline",
         trickle(trickle(request, "HTTP/1.1 200 OK\r\n", 1, 0ms), "X: y\r\n", 40, 50ms),
         {false, message_head_timeout}},
        {"interim responses past the deadline",
         trickle(request, "HTTP/1.1 100 Continue\r\n\r\n", 9, 100ms),
         {false, message_head_timeout}},
        {"head within its deadline",
         trickle(trickle(trickle(request, "HTTP/1.1 200 OK\r\n", 1, 0ms), "X: y\r\n", 4, 50ms),
                 "Content-Length: 0\r\n\r\n", 1, 0ms),
         {true, "0"}},
        {"body below the floor",
         trickle(trickle(request, head_of(100000), 1, 0ms), std::string(10, 'b'), 60, 25ms),
         {false, message_transfer_too_slow}},
        {"slow body above the floor",
         trickle(trickle(request, head_of(8 * 1024), 1, 0ms), std::string(1024, 'b'), 8, 100ms),
         {true, "8192"}},
    };
    for (const auto& c : cases) {
        Outcome got = fetch_archive(c.script, limits, archive_limit);
        EXPECT_EQ(got.ok, c.expected.ok) << c.name;
        EXPECT_EQ(got.text, c.expected.text) << c.name;
    }
}

TEST(ServerSetting, ParsedOnceIntoHostAndPort) {
    const std::pair<const char*, Authority> accepted[] = {
        {"updates.example.com", {"updates.example.com", 80}},
        {"127.0.0.1:8080", {"127.0.0.1", 8080}},
        {"host_1-a.b:1", {"host_1-a.b", 1}},
        {"host:65535", {"host", 65535}},
        {"[::1]", {"::1", 80}},
        {"[::1]:8080", {"::1", 8080}},
        {"[2001:db8::7]:99", {"2001:db8::7", 99}},
        {"[1:2:3:4:5:6:7:8]", {"1:2:3:4:5:6:7:8", 80}},
        {"[::ffff:192.0.2.1]", {"::ffff:192.0.2.1", 80}},
    };
    // The two functions must agree: parse_authority returns an empty optional for a bad text, and
    // server_address turns that case into a failure the user can read.
    for (const auto& [text, parts] : accepted) {
        EXPECT_EQ(parse_authority(text), parts) << text;
        EXPECT_EQ(update::server_address(text), parts) << text;
    }
    // Near misses of the accepted forms: ports 0 and 65536 lie just outside the range, an IPv6
    // address without brackets is refused, nine groups are one too many, "::" may stand only once,
    // a group has at most four digits, and an embedded IPv4 address needs all four parts.
    for (const char* text : {"",
                             "host:",
                             "host:0",
                             "host:99999",
                             "host:65536",
                             ":80",
                             "host:8o",
                             "host:-1",
                             "ho st",
                             "host/kb",
                             "user@host",
                             "::1",
                             "[::1",
                             "[::1]x",
                             "[::1]:",
                             "[1:2:3:4:5:6:7:8:9]",
                             "[1::2::3]",
                             "[12345::]",
                             "[::1%25eth0]",
                             "[1.2.3.4]",
                             "[::ffff:1.2.3]"}) {
        EXPECT_FALSE(parse_authority(text)) << text;
        try {
            update::server_address(text);
            // Records the failure and goes on, so one wrongly accepted text does not hide the rows
            // after it.
            ADD_FAILURE() << text << " was taken";
        } catch (const base::Failure& f) {
            EXPECT_EQ(f.message(), "Ungültige Serveradresse '" + std::string(text) + "'");
        }
    }
    // As the Host header carries it.
    EXPECT_EQ((Authority{"::1", 8080}).text(), "[::1]:8080");
    // The port is left out only where it is the default of the scheme: 80 for http, 443 for https.
    // Port 80 under https is therefore written out.
    EXPECT_EQ((Authority{"example.com", 80}).text(), "example.com");
    EXPECT_EQ((Authority{"example.com", 443, Scheme::https}).text(), "example.com");
    EXPECT_EQ((Authority{"example.com", 80, Scheme::https}).text(), "example.com:80");
    EXPECT_EQ((Authority{"::1", 443, Scheme::http}).origin(), "http://[::1]:443");
}

// A scheme before the authority: https (port 443 by default) or http, in any case; none is
// plain HTTP. A build whose own server is https takes no other.
TEST(ServerSetting, AScheme) {
    const std::pair<const char*, Authority> accepted[] = {
        {"https://updates.example.com", {"updates.example.com", 443, Scheme::https}},
        {"HTTPS://updates.example.com:8443", {"updates.example.com", 8443, Scheme::https}},
        {"https://[::1]", {"::1", 443, Scheme::https}},
        {"https://host:80", {"host", 80, Scheme::https}},
        {"http://host", {"host", 80, Scheme::http}},
        {"Http://host:8080", {"host", 8080, Scheme::http}},
    };
    for (const auto& [text, parts] : accepted)
        EXPECT_EQ(update::server_address(text), parts) << text;
    // With the second argument true only https is taken; the calls above leave it out and accept
    // both schemes.
    EXPECT_EQ(update::server_address("https://host", true), (Authority{"host", 443, Scheme::https}));
    const std::pair<const char*, bool> refused[] = {
        {"ftp://host", false},
        {"https//host", false},
        {"https://", false},
        {"https://host/", false},
        {"https://host/kb", false},
        {"://host", false},
        {"https://user@host", false},
        {"https://https://host", false},
        {"http://host", true},
        {"host:443", true},
        {"host", true},
    };
    for (const auto& [text, https_only] : refused) {
        try {
            update::server_address(text, https_only);
            ADD_FAILURE() << text << " was taken";
        } catch (const base::Failure& f) {
            EXPECT_EQ(f.message(), "Ungültige Serveradresse '" + std::string(text) + "'");
            // The kind marks this as a mistake in the configuration rather than a fault of the
            // network.
            EXPECT_EQ(f.kind(), base::FailureKind::setting);
        }
    }
}

TEST(PercentEncodeSegment, OnlyWhatAPathCannotHold) {
    // The text is taken as raw, never as already encoded: "%41" becomes "%2541" and is not read as
    // "A". A slash becomes %2F, so a version text cannot add a segment to the path. Characters a
    // segment may hold, such as "+", ":", "@" and "~", stay; control characters and bytes of 0x7F
    // and above are written as escapes with capital digits.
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
    // A number without a known text still gives a usable message: the number alone, with the same
    // line break at the end.
    EXPECT_EQ(socket_message(12345), "Socket-Fehler # 12345\r\n");
}

} // namespace
} // namespace kolbrin::net
