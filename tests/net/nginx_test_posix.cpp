// POSIX only: the exchange against a real web server, Debian's nginx on loopback with keep-alive.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/failure.hpp"
#include "net/net_failure.hpp"
#include "support/child_server_linux.hpp"
#include "support/file_tree.hpp"
#include "support/platform.hpp"
#include "support/random_bytes.hpp"
#include "support/scripted_server.hpp"
#include "support/test_certificates_linux.hpp"
#include "update/release_statement.hpp"
#include "update/update_server.hpp"

// Fetches the version document and the archive through HttpClient from servers started on
// loopback, and compares the bodies, the failures thrown and what the servers logged with exact
// expected values. A test writes its files and certificates first, then starts the servers, waits
// until they listen, fetches, and reads the logs last. Nginx turns a directory and a port into a
// configuration and a running server; write_pair and tls_server add TLS server blocks to it, while
// other TLS tests put a Python relay in front of a ScriptedServer. Scope bounds the life of
// servers and clients, so the blocks and the order of declarations matter. In the table-driven
// tests a row says whether the fetch must succeed or which base::Failure it must end in.
extern char** environ;

namespace kolbrin::net {
namespace {

using test_support::ChildServer;
using test_support::free_port;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the first of the two paths that this user may execute, or null if neither is. The tests
// check for null before they build an Nginx, because its constructor turns the result into a
// std::string, which must not be made from null.
const char* nginx_binary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

// Creates missing parent folders and replaces a file that is already there, which lets a loop
// write the same key pair names again and again. The stream is a temporary, closed at the end of
// its statement, so a server started next finds the whole file.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

using test_support::read_file;
using test_support::Step;

// nginx in the foreground in a directory of its own, stopped when the test ends: a plain server
// of root/www on `port`, and any `more` server blocks.
class Nginx {
public:
    // The text of more goes inside the http block after the plain server, so it can hold
    // directives of that level, such as a log_format, as well as server blocks.
    Nginx(const fs::path& root, std::uint16_t port, const std::string& more = "") : root_(root), port_(port) {
        // Makes root too if it is missing. Pointing nginx's temporary paths here keeps it off its
        // system-wide directories, which an ordinary user may not write to.
        fs::create_directories(root / "tmp");
        std::ostringstream conf;
        // Without daemon and master process, nginx stays in the very process that ChildServer
        // started, so stopping that child stops the server. The probe format writes the
        // connection's serial number, the request line and the Cookie header, with a dash for no
        // cookie; the tests below parse and count these lines.
        conf << "daemon off; master_process off; worker_processes 1;\n"
             << "error_log " << (root / "error.log").string() << ";\n"
             << "pid " << (root / "nginx.pid").string() << ";\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  log_format probe '$connection $request [$http_cookie]';\n"
             << "  access_log " << (root / "access.log").string() << " probe;\n"
             << "  keepalive_timeout 65; keepalive_requests 100;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << temp << "_temp_path " << (root / "tmp").string() << ";\n";
        // The exact-match location sets the cookie on the version document alone. Its Path=/kb
        // covers /kb/1.5/update.zip as well, so a client that keeps cookies must send it with the
        // archive request.
        conf << "  default_type application/octet-stream;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port << ";\n"
             << "    root " << (root / "www").string() << ";\n"
             << "    location = /kb/newest { default_type text/plain; add_header Set-Cookie \"probe=1; "
                "Path=/kb\"; }\n"
             << "  }\n"
             << more << "}\n";
        // The configuration has to be on disk before the child starts, since nginx reads it at
        // startup.
        write_file(root / "nginx.conf", conf.str());
        // Members are initialised before the constructor's body runs; the optional puts off the
        // start of the child until the directory and the configuration exist.
        server_.emplace(std::vector<std::string>{nginx_binary(), "-p", root.string(), "-c",
                                                 (root / "nginx.conf").string()});
    }
    // Waits until nginx accepts connections.
    bool ready() const { return server_->serves(port_); }

private:
    fs::path root_;
    // The plain server's port, the one ready() waits for. Ports opened by extra server blocks need
    // a wait of their own.
    std::uint16_t port_;
    std::optional<ChildServer> server_;
};

TEST(Nginx, VersionDocumentAndArchiveOverOneKeptConnection) {
    // The skip has to leave the test here, ahead of the Nginx constructor, which needs a path that
    // is not null.
    if (nginx_binary() == nullptr)
        SKIP_OR_FAIL_IN_CI("nginx is not installed (scripts/install-deps.sh brings it)");
    // The process id keeps test runs going on at the same time apart. Clearing the directory first
    // also removes an old access.log, to which nginx would append and so upset the line count
    // below.
    fs::path root = fs::temp_directory_path() / ("kolbrin-nginx-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // 1 << 20 is 1,048,576 bytes.
    const std::string archive = test_support::patterned_bytes(1 << 20);
    write_file(root / "www/kb/newest", "1.5");
    write_file(root / "www/kb/1.5/update.zip", archive);

    std::uint16_t port;
    {
        // The listener holds a port and gives it up at the end of this block; nginx could not bind
        // it while the listener was still open.
        net::Listener probe;
        port = probe.port();
    }
    {
        // This block ends the client and then the server before access.log is read. nginx logs a
        // request after finishing its response, so a client can have its answer before the line is
        // there.
        Nginx nginx(root, port);
        ASSERT_TRUE(nginx.ready()) << read_file(root / "error.log");
        const net::Authority host{"127.0.0.1", port};
        update::ArchiveSink quiet;

        // One client makes all three requests, because the open connection and the cookie checked
        // in the log live on from one request to the next within it.
        HttpClient client;
        const std::string version = update::fetch_version_document(client, host, quiet);
        EXPECT_EQ(version, "1.5");
        base::ByteBuffer body;
        update::fetch_update_archive(client, host, version, body, update::ExchangeLimits().max_archive_size,
                                     quiet);
        // Compared inside EXPECT_TRUE, so that a mismatch does not print a megabyte of bytes, as
        // EXPECT_EQ would.
        EXPECT_TRUE(body.view() == archive);

        try {
            // No folder 9.9 was written, so nginx answers 404. The log check below also requires
            // this third request to have used the same connection as the two before it.
            update::fetch_update_archive(client, host, "9.9", body, update::ExchangeLimits().max_archive_size,
                                         quiet);
            ADD_FAILURE() << "a missing archive was fetched";
        } catch (const HttpStatusFailure& f) {
            // The failure's text is the status line as the server sent it, and its code is the
            // number within that line.
            EXPECT_STREQ(f.what(), "HTTP/1.1 404 Not Found");
            EXPECT_EQ(f.code(), 404);
        }
    }
    // One connection carried all requests, and the cookie of the first came back.
    std::istringstream log(read_file(root / "access.log"));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(log, line))
        lines.push_back(line);
    // An ASSERT, since the lines are indexed next and a shorter log must end the test first.
    ASSERT_EQ(lines.size(), 3u);
    // Serial numbers differ from run to run, so the first line supplies the one expected in the
    // others: "7 GET /kb/newest HTTP/1.1 [-]" gives "7", and the next two lines must begin with 7
    // as well.
    const std::string connection = lines[0].substr(0, lines[0].find(' '));
    EXPECT_EQ(lines[0], connection + " GET /kb/newest HTTP/1.1 [-]");
    EXPECT_EQ(lines[1], connection + " GET /kb/1.5/update.zip HTTP/1.1 [probe=1]");
    EXPECT_EQ(lines[2], connection + " GET /kb/9.9/update.zip HTTP/1.1 [probe=1]");
    fs::remove_all(root);
}

// Records where the download went on.
struct Resumptions : update::ArchiveSink {
    // The count of bytes already held at each resumption, in order; its length is thus the number
    // of times the download broke off and went on.
    std::vector<std::uint64_t> at;
    void resuming(std::uint64_t have, const base::Failure&) override { at.push_back(have); }
    // Overridden to return at once, so that a wait asked for between two attempts costs the test
    // no time.
    void pause(std::chrono::milliseconds) override {}
};

TEST(Nginx, ABrokenDownloadGoesOnWithRangesOrStartsOverWithout) {
    if (nginx_binary() == nullptr)
        SKIP_OR_FAIL_IN_CI("nginx is not installed (scripts/install-deps.sh brings it)");
    const fs::path root = fs::temp_directory_path() / ("kolbrin-resume-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::string archive = test_support::patterned_bytes(4 << 20);
    write_file(root / "www" / "kb" / "1.5" / "update.zip", archive);
    // With 4,194,304 bytes, half is 2,097,152 and most is 3,774,873. Multiplying before dividing
    // keeps the nine tenths exact to the byte, with the remainder dropped.
    const std::uint64_t half = archive.size() / 2, most = archive.size() * 9 / 10;
    const std::string relay = KOLBRIN_SOURCE_DIR "/tests/support/cutting_server.py";
    struct Case {
        const char* server;
        std::vector<std::uint64_t> resumed_at;
    };
    // nginx answers the Range (tied by its ETag) with the rest; Python's server has no ranges and
    // sends the whole again, so the download starts over, and is cut at nine tenths of that.
    for (const Case& c : {Case{"nginx", {half, most}}, Case{"python", {half, most}}}) {
        // The client speaks to front, where the cutting relay listens, and the relay fetches from
        // the real server on upstream. Both ports are new for each case.
        const std::uint16_t upstream = free_port(), front = free_port();
        // One of the two is filled in each case. They are declared outside the branches so that
        // the server outlives its branch, and before the relay so that it is destroyed after the
        // relay.
        std::optional<Nginx> nginx;
        std::optional<ChildServer> python;
        if (std::string(c.server) == "nginx") {
            nginx.emplace(root, upstream);
            ASSERT_TRUE(nginx->ready()) << read_file(root / "error.log");
        } else {
            python.emplace(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(upstream),
                                                    "--bind", "127.0.0.1", "--directory",
                                                    (root / "www").string()},
                           root);
            ASSERT_TRUE(ChildServer::listening(upstream));
        }
        // A cut counts the bytes of one response, not of the whole file. nginx's second response
        // begins at byte 2,097,152, so cutting it after 1,677,721 bytes leaves the client with
        // 3,774,873; Python's begins at byte 0 and has to be cut after 3,774,873 to reach the same
        // place.
        const std::uint64_t second_cut = std::string(c.server) == "nginx" ? most - half : most;
        // The arguments are the port to listen on, the port to fetch from, and where to cut the
        // first and the second response. There is no third cut, so the third response completes
        // the download.
        ChildServer cutter({"python3", relay, std::to_string(front), std::to_string(upstream),
                            std::to_string(half), std::to_string(second_cut)},
                           root);
        ASSERT_TRUE(ChildServer::listening(front));
        HttpClient client;
        base::ByteBuffer body;
        Resumptions resumptions;
        // The limit is exactly the archive's size, so a body of that size must be let through.
        // With Python the three responses carry about ten million bytes together, so the limit has
        // to apply to the body held and not to the bytes received.
        update::fetch_update_archive(client, {"127.0.0.1", front}, "1.5", body, archive.size(), resumptions);
        EXPECT_TRUE(body.view() == archive) << c.server << ": " << body.size() << " bytes";
        // Both servers must lead to the same two offsets: how far the client had got is reported
        // before it is known whether the server will honour the range.
        EXPECT_EQ(resumptions.at, c.resumed_at) << c.server;
    }
    fs::remove_all(root);
}

// The files of a key and its certificate: folder/name.key and folder/name.crt.
std::string write_pair(const fs::path& folder, const std::string& name,
                       const test_support::KeyAndCertificate& pair) {
    // The two extensions are a contract with the callers: the result is the path without an
    // extension, to which tls_server and the relays' argument lists add .crt and .key. Existing
    // files are replaced.
    write_file(folder / (name + ".key"), pair.key);
    write_file(folder / (name + ".crt"), pair.certificate);
    return (folder / name).string();
}

// A TLS server block of nginx on `port` with the files of write_pair, serving root/www.
std::string tls_server(const fs::path& root, std::uint16_t port, const std::string& pair,
                       const std::string& more = "") {
    // The text of more lands inside the server block, so it can narrow the TLS settings of this
    // one server. No access_log is set here, so requests go to the access.log of the http block
    // around it.
    return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " + pair +
           ".crt;\n    ssl_certificate_key " + pair + ".key;\n    root " + (root / "www").string() +
           ";\n    " + more + "\n  }\n";
}

// An https server whose check fails is refused with its own message and kind, before any request;
// one that passes serves the update as a plain one does (a name with SNI, or an address).
TEST(NginxTls, EachCheckOfTheServerFailsWithItsOwnMessage) {
    if (nginx_binary() == nullptr)
        SKIP_OR_FAIL_IN_CI("nginx is not installed (scripts/install-deps.sh brings it)");
    // Declared ahead of the servers, so that its directory and authority outlive them.
    const test_support::TlsScene scene("tls");
    if (!scene.ready()) SKIP_OR_FAIL_IN_CI(test_support::no_trust_store);
    const test_support::TestAuthority& authority = scene.authority;
    const fs::path& root = scene.root;
    const std::string archive = test_support::patterned_bytes(3 << 20);
    write_file(root / "www/kb/newest", "1.5");
    write_file(root / "www/kb/1.5/update.zip", archive);
    using base::FailureKind;
    // The kind is compared only when the fetch throws; in the rows that must succeed it is a
    // filler.
    struct Case {
        const char* name;
        std::string host;
        test_support::KeyAndCertificate pair;
        std::string config;
        std::string message; // empty: the update goes through; else the message, or its start
        FailureKind kind;
    };
    // The pair of numbers given to issue is the start and the end of validity in seconds from now:
    // {-10 * 86400, -86400} began ten days ago and ended yesterday. The rows for a wrong name or
    // address carry valid, trusted certificates, so that nothing but the name can fail. SECLEVEL=0
    // is there because newer OpenSSL does not negotiate TLS 1.0 at its default level, and the
    // server itself must be willing.
    const Case cases[] = {
        {"valid", "localhost", authority.issue({"localhost", "127.0.0.1"}), "", "", FailureKind::other},
        {"valid, by address", "127.0.0.1", authority.issue({"localhost", "127.0.0.1"}), "", "",
         FailureKind::other},
        {"expired", "localhost", authority.issue({"localhost"}, {-10 * 86400, -86400}), "",
         "Das Zertifikat des Servers localhost ist abgelaufen.", FailureKind::certificate_expired},
        {"another name", "localhost", authority.issue({"other.kolbrin.test", "127.0.0.2"}), "",
         "Das Zertifikat des Servers gilt nicht für localhost.", FailureKind::certificate_name},
        {"another address", "127.0.0.1", authority.issue({"localhost"}), "",
         "Das Zertifikat des Servers gilt nicht für 127.0.0.1.", FailureKind::certificate_name},
        {"self-signed", "localhost", test_support::TestAuthority::self_signed({"localhost"}), "",
         "Das Zertifikat des Servers localhost ist nicht vertrauenswürdig.",
         FailureKind::certificate_untrusted},
        {"TLS 1.0 only", "localhost", authority.issue({"localhost"}),
         "ssl_protocols TLSv1; ssl_ciphers DEFAULT@SECLEVEL=0;",
         "Der Server localhost und der Updater sprechen keine gemeinsame Version von TLS", FailureKind::tls},
    };
    std::string servers;
    std::vector<std::uint16_t> ports;
    for (const Case& c : cases) {
        // The port is added before the file name is made from the count, so the first case gets
        // 1.key and 1.crt and the seventh 7.key and 7.crt. All cases share one nginx, hence the
        // separate files and ports.
        ports.push_back(free_port());
        servers +=
            tls_server(root, ports.back(), write_pair(root, std::to_string(ports.size()), c.pair), c.config);
    }
    // The plain server on the first free port serves for ready() alone; the fetches below go to
    // the TLS ports.
    Nginx nginx(root, free_port(), servers);
    ASSERT_TRUE(nginx.ready()) << read_file(root / "error.log");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // ready() answers for the plain port, so the TLS port of the case is waited for too, with
        // up to 100 calls that stop at the first success.
        for (int tries = 0; tries < 100 && !ChildServer::listening(ports[i]); ++tries) {
        }
        const Authority server{c.host, ports[i], Scheme::https};
        // A new client for each case, so that no connection or TLS session of an earlier case can
        // stand in for a fresh check.
        HttpClient client;
        update::ArchiveSink quiet;
        try {
            EXPECT_EQ(update::fetch_version_document(client, server, quiet), "1.5") << c.name;
            base::ByteBuffer body;
            update::fetch_update_archive(client, server, "1.5", body, archive.size(), quiet);
            EXPECT_TRUE(body.view() == archive) << c.name;
            // Reached when both fetches succeeded; a row with a message was meant to be refused,
            // and fails here.
            EXPECT_EQ(c.message, "") << c.name << " went through";
        } catch (const base::Failure& f) {
            // Each text starts with the empty string, so without the first condition a row that
            // should succeed would pass on any failure. Comparing the start lets the TLS 1.0 row
            // leave out the end of its message.
            EXPECT_TRUE(!c.message.empty() && f.message().starts_with(c.message))
                << c.name << ": " << f.message();
            EXPECT_EQ(f.kind(), c.kind) << c.name << ": " << f.message();
        }
    }
    // Nothing was asked of a server that failed its check.
    const std::string log = read_file(root / "access.log");
    // Two rows succeed with two requests each, which makes four lines. A request sent to one of
    // the five refused servers would add a fifth.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

// Inside TLS the exchange is the plain one byte for byte (a relay that ends TLS shows the server
// what the client sent), on one kept connection; a Secure cookie goes back only over TLS.
TEST(NginxTls, InsideTheTunnelTheRequestsAreThePlainOnes) {
    const test_support::TlsScene scene("relay");
    if (!scene.ready()) SKIP_OR_FAIL_IN_CI(test_support::no_trust_store);
    const test_support::TestAuthority& authority = scene.authority;
    const fs::path& root = scene.root;
    const std::string pair = write_pair(root, "server", authority.issue({"localhost"}));
    // The inner list is the script of one connection. It holds both exchanges, so the second
    // request is answered only if the client keeps the connection. The first answer sets one
    // Secure cookie and one ordinary cookie.
    test_support::ScriptedServer server(
        {{Step::receive(),
          Step::send("HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Secure\r\nSet-Cookie: p=2\r\nContent-Length: "
                     "3\r\n\r\n1.5"),
          Step::receive(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nPK")}});
    const std::uint16_t front = free_port();
    // The relay takes TLS off on front and passes the bytes on in the clear, so the scripted
    // server records the requests as they were inside the tunnel.
    ChildServer relay({"python3", KOLBRIN_SOURCE_DIR "/tests/support/tls_relay.py", std::to_string(front),
                       std::to_string(server.port()), pair + ".crt", pair + ".key"},
                      root);
    ASSERT_TRUE(ChildServer::listening(front));
    const Authority secure{"localhost", front, Scheme::https};
    HttpClient client;
    update::ArchiveSink quiet;
    EXPECT_EQ(update::fetch_version_document(client, secure, quiet), "1.5");
    base::ByteBuffer archive;
    update::fetch_update_archive(client, secure, "1.5", archive, 100, quiet);
    EXPECT_EQ(archive.view(), "PK");
    // Waits for the one script to end before the requests are read, so that both have been
    // recorded.
    server.wait_for_scripts(1);
    const std::string host = "localhost:" + std::to_string(front);
    // The cookie argument is a whole header line with its own line end, or empty. The last CRLF is
    // the blank line that ends the header, so without a cookie the text ends in "Library)", CRLF,
    // CRLF.
    const auto request = [&](const std::string& target, const std::string& cookie) {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host +
               "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\n"
               "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n" +
               cookie + "\r\n";
    };
    // The whole text is compared, so the order, spelling and spacing of the headers count. The
    // first request has no cookie yet; the second sends both in one header in the order they were
    // set, the Secure one included, since the client's own connection is TLS.
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{request("/kb/newest", ""),
                                        request("/kb/1.5/update.zip", "Cookie: s=1; p=2\r\n")}));
    EXPECT_EQ(server.connections_accepted(), 1u);
}

// How a body over TLS may end: one framed by its length or chunks is whole at its end, whatever
// the connection does then; one framed by the connection's end only after a close_notify. Cut by a
// bare TCP end (as an attacker on the path cuts it) the request fails, never passing on a prefix.
TEST(NginxTls, ABodyEndedByTheConnectionCountsOnlyAfterCloseNotify) {
    const test_support::TlsScene scene("endings");
    if (!scene.ready()) SKIP_OR_FAIL_IN_CI(test_support::no_trust_store);
    const test_support::TestAuthority& authority = scene.authority;
    const fs::path& root = scene.root;
    const std::string pair = write_pair(root, "server", authority.issue({"localhost"}));
    struct Case {
        const char* name;
        std::string response;
        bool close_notify;
        std::optional<std::string> body; // none: it fails as cut off
    };
    // The first two rows send the same bytes and differ only in how TLS ends. The body "1" is the
    // beginning of "1.5" and would itself read as a version, so nothing but the missing
    // close_notify tells the client that it was cut. In the last row, 3 is the length of the chunk
    // "1.5" and the chunk of size 0 marks the end.
    const Case cases[] = {
        {"by the close, close_notify", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n1", true, "1"},
        {"by the close, cut", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n1", false, std::nullopt},
        {"by its length, close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n1.5", true, "1.5"},
        {"by its length, cut after it", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n1.5", false, "1.5"},
        {"by its chunks, cut after them",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n1.5\r\n0\r\n\r\n", false, "1.5"},
    };
    for (const Case& c : cases) {
        // After its answer the server closes the connection, which the relay then passes on to the
        // client in the manner under test.
        test_support::ScriptedServer server({{Step::receive(), Step::send(c.response), Step::close()}});
        const std::uint16_t front = free_port();
        std::vector<std::string> argv = {"python3",
                                         KOLBRIN_SOURCE_DIR "/tests/support/tls_relay.py",
                                         std::to_string(front),
                                         std::to_string(server.port()),
                                         pair + ".crt",
                                         pair + ".key"};
        // The extra argument has the relay end the TCP connection without a close_notify first.
        if (!c.close_notify) argv.push_back("bare");
        ChildServer relay(argv, root);
        ASSERT_TRUE(ChildServer::listening(front)) << c.name;
        HttpClient client;
        update::ArchiveSink quiet;
        try {
            const std::string body =
                update::fetch_version_document(client, {"localhost", front, Scheme::https}, quiet);
            // An empty optional never equals one that holds a value, so a cut body handed on as if
            // complete fails here, even if it is the expected prefix.
            EXPECT_EQ(std::optional(body), c.body) << c.name;
        } catch (const base::Failure& f) {
            // Only the row without an expected body may get here, and then with the message for a
            // broken connection, not one about the certificate or the protocol.
            EXPECT_FALSE(c.body) << c.name << ": " << f.message();
            EXPECT_EQ(f.message(), "Die Verbindung wurde vor dem Ende der Antwort getrennt") << c.name;
        }
    }
}

// A wildcard stands for a whole left-most label, never a part of one, and for one label only:
// certificates curl, browsers and the CA/Browser rules refuse are refused.
TEST(NginxTls, AWildcardNamesOneWholeLabelOnly) {
    const test_support::TlsScene scene("wildcard");
    // The certificate check needs real names to compare, so these two must lead to loopback;
    // without them the test is skipped.
    const test_support::LoopbackNames names({"secure.kolbrin.test", "a.secure.kolbrin.test"});
    if (!scene.ready() || !names.made())
        SKIP_OR_FAIL_IN_CI(
            "no trust store or host names of the test's own here (see tests/support/in_pid_namespace.sh)");
    const test_support::TestAuthority& authority = scene.authority;
    const fs::path& root = scene.root;
    struct Case {
        // The name goes into the certificate, the host is what the client asks for.
        std::string name, host;
        bool accepted;
    };
    // The first row is the one valid use. The next two have the star cover part of a label, the
    // fourth would need it to cover the two labels "a.secure", and the last has it in the second
    // label instead of the first.
    const Case cases[] = {
        {"*.kolbrin.test", "secure.kolbrin.test", true},
        {"sec*.kolbrin.test", "secure.kolbrin.test", false},
        {"*ure.kolbrin.test", "secure.kolbrin.test", false},
        {"*.kolbrin.test", "a.secure.kolbrin.test", false},
        {"secure.*.test", "secure.kolbrin.test", false},
    };
    for (const Case& c : cases) {
        // Each round overwrites server.key and server.crt. The relay of the round before has gone
        // out of scope by then, and the new one is started after the files are written.
        const std::string pair = write_pair(root, "server", authority.issue({c.name}));
        test_support::ScriptedServer server(
            {{Step::receive(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n1.5")}});
        const std::uint16_t front = free_port();
        ChildServer relay({"python3", KOLBRIN_SOURCE_DIR "/tests/support/tls_relay.py", std::to_string(front),
                           std::to_string(server.port()), pair + ".crt", pair + ".key"},
                          root);
        ASSERT_TRUE(ChildServer::listening(front)) << c.name;
        HttpClient client;
        update::ArchiveSink quiet;
        try {
            EXPECT_EQ(update::fetch_version_document(client, {c.host, front, Scheme::https}, quiet), "1.5");
            EXPECT_TRUE(c.accepted) << c.name << " for " << c.host;
        } catch (const base::Failure& f) {
            EXPECT_FALSE(c.accepted) << c.name << " for " << c.host << ": " << f.message();
            // The kind shows that the name was the reason, so a refusal for want of trust or a
            // failed connection does not count as a pass.
            EXPECT_EQ(f.kind(), base::FailureKind::certificate_name) << c.name << ": " << f.message();
        }
    }
}

// Each kind of refusal says why in the user's words (the library's own in the log): a certificate
// not valid yet (with its date, as a clock set wrong makes it), not made for a server, too weakly
// signed or keyed, a chain longer than its root allows, a version of TLS the updater does not
// speak; TLS 1.3 alone is spoken.
TEST(NginxTls, EachRefusalSaysWhyInGerman) {
    const test_support::TlsScene scene("reasons");
    const test_support::TestAuthority short_chains(0); // no authority may follow it
    // Its root has to be trusted like the scene's own; otherwise its chain would be refused as
    // untrusted before its length could be the reason.
    const test_support::TrustedAuthority trusted_too(short_chains);
    if (!scene.ready() || !trusted_too.made()) SKIP_OR_FAIL_IN_CI(test_support::no_trust_store);
    const test_support::TestAuthority& authority = scene.authority;
    const fs::path& root = scene.root;
    // Two rows share this message, one for the signature and one for the key; their detail tells
    // them apart.
    const std::string weak =
        "Das Zertifikat des Servers localhost ist zu schwach gesichert (Algorithmus oder Schlüssel).";
    // The options value is an extra argument for the relay. The detail is looked for as a part of
    // the failure's detail, so an empty one matches whatever is there.
    struct Case {
        const char* name;
        test_support::KeyAndCertificate pair;
        std::string options;
        std::string message; // empty: accepted
        std::string detail;  // what the library said, for the log
    };
    // One hour from now, the same 3600 seconds as the start given to issue below. The two are
    // worked out one after the other, so they can differ slightly.
    const update::Seconds valid_from = update::utc_now() + 3600;
    // In the row for the long chain a subordinate authority stands between the root and the
    // server's certificate. The root allows none below it, so that single link is already one too
    // many.
    const Case cases[] = {
        {"not valid yet", authority.issue({"localhost"}, {3600, 86400}), "",
         "Das Zertifikat des Servers ist erst ab " + update::format_utc_time(valid_from) +
             " gültig; geht die Uhr dieses Rechners richtig?",
         "certificate is not yet valid"},
        {"made for a client", authority.issue({"localhost"}, {}, {.purpose = "clientAuth"}), "",
         "Das Zertifikat des Servers localhost ist nicht für einen Server ausgestellt.",
         "unsuitable certificate purpose"},
        {"signed with SHA-1", authority.issue({"localhost"}, {}, {.sha1 = true}), "weak", weak,
         "CA signature digest algorithm too weak"},
        {"a key of 1024 bits", authority.issue({"localhost"}, {}, {.small_key = true}), "weak", weak,
         "EE certificate key too weak"},
        {"a chain too long", short_chains.subordinate().issue({"localhost"}), "",
         "Die Zertifikatskette des Servers localhost ist länger, als ihre Aussteller erlauben.",
         "path length constraint exceeded"},
        {"TLS 1.1 only", authority.issue({"localhost"}), "tls1.1",
         "Der Server localhost und der Updater sprechen keine gemeinsame Version von TLS (der Updater "
         "spricht "
         "TLS 1.2 und neuer).",
         ""},
        {"TLS 1.3 only", authority.issue({"localhost"}), "tls1.3", "", ""},
    };
    for (const Case& c : cases) {
        const std::string pair = write_pair(root, "server", c.pair);
        test_support::ScriptedServer server(
            {{Step::receive(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n1.5")}});
        const std::uint16_t front = free_port();
        std::vector<std::string> argv = {"python3",
                                         KOLBRIN_SOURCE_DIR "/tests/support/tls_relay.py",
                                         std::to_string(front),
                                         std::to_string(server.port()),
                                         pair + ".crt",
                                         pair + ".key"};
        // Left out when empty, since an empty string would still reach the relay as an argument.
        if (!c.options.empty()) argv.push_back(c.options);
        ChildServer relay(argv, root);
        ASSERT_TRUE(ChildServer::listening(front)) << c.name;
        HttpClient client;
        update::ArchiveSink quiet;
        try {
            EXPECT_EQ(update::fetch_version_document(client, {"localhost", front, Scheme::https}, quiet),
                      "1.5");
            EXPECT_EQ(c.message, "") << c.name << " went through";
        } catch (const base::Failure& f) {
            // The certificate's start may lie a second or two from the one the test computed.
            const bool same = f.message() == c.message ||
                              (std::string(c.name) == "not valid yet" &&
                               f.message().starts_with("Das Zertifikat des Servers ist erst ab ") &&
                               f.message().ends_with(" gültig; geht die Uhr dieses Rechners richtig?"));
            EXPECT_TRUE(same) << c.name << ": " << f.message();
            // Checks that the library's own reason is kept next to the German message, which for
            // the two weak rows is the only difference.
            EXPECT_NE(f.detail().find(c.detail), std::string::npos) << c.name << ": " << f.detail();
        }
    }
}

// An https server through an HTTP proxy: a CONNECT tunnel (with the proxy's credentials where it
// has them), and TLS to the server inside; the proxy sees the tunnel only, and an answer other
// than 2xx to the CONNECT fails with its status line, naming the proxy. Through a SOCKS5 proxy
// the same.
TEST(NginxTls, ThroughAProxyByConnect) {
    if (nginx_binary() == nullptr || ::access("/usr/bin/tinyproxy", X_OK) != 0)
        SKIP_OR_FAIL_IN_CI("nginx or tinyproxy is not installed (scripts/install-deps.sh brings them)");
    const test_support::TlsScene scene("connect");
    if (!scene.ready()) SKIP_OR_FAIL_IN_CI(test_support::no_trust_store);
    const test_support::TestAuthority& authority = scene.authority;
    const fs::path& root = scene.root;
    write_file(root / "www/kb/newest", "1.5");
    const std::uint16_t secure_port = free_port();
    // Here nginx is the server at the far end of the tunnels; both proxies below lead to its TLS
    // port.
    Nginx nginx(root, free_port(),
                tls_server(root, secure_port, write_pair(root, "server", authority.issue({"localhost"}))));
    ASSERT_TRUE(nginx.ready()) << read_file(root / "error.log");
    ASSERT_TRUE(ChildServer::listening(secure_port));
    for (const bool with_credentials : {false, true}) {
        const std::uint16_t proxy_port = free_port();
        // to_string turns the bool into 0 or 1, so the rounds use tinyproxy-0.conf and
        // tinyproxy-1.conf. They share one log file, which is read after the loop.
        const fs::path conf = root / ("tinyproxy-" + std::to_string(with_credentials) + ".conf");
        write_file(conf, "Port " + std::to_string(proxy_port) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                             (root / "tinyproxy.log").string() +
                             "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n" +
                             (with_credentials ? "BasicAuth kolbrin geheim\n" : ""));
        // The -d option keeps tinyproxy in the foreground, so the child held here is the proxy
        // itself and ends with the round.
        ChildServer tinyproxy({"tinyproxy", "-d", "-c", conf.string()}, root);
        ASSERT_TRUE(ChildServer::listening(proxy_port));
        // Builds a client whose route is this proxy for any URL. The inner lambda copies the
        // proxy, because the client calls it after this function has returned and the local
        // variable is gone.
        const auto through = [&](const std::string& password) {
            Proxy proxy;
            proxy.server = *parse_authority("127.0.0.1:" + std::to_string(proxy_port));
            proxy.user = with_credentials ? "kolbrin" : "";
            proxy.password = password;
            return HttpClient({}, [proxy](const Url&, const Tick&) -> Route { return proxy; });
        };
        const Authority server{"localhost", secure_port, Scheme::https};
        update::ArchiveSink quiet;
        HttpClient client = through(with_credentials ? "geheim" : "");
        EXPECT_EQ(update::fetch_version_document(client, server, quiet), "1.5") << with_credentials;
        if (with_credentials) {
            // A separate client, since the first may still hold an open tunnel, through which a
            // request would pass without the proxy asking for the password again.
            HttpClient refused = through("falsch");
            try {
                update::fetch_version_document(refused, server, quiet);
                ADD_FAILURE() << "wrong credentials went through";
            } catch (const base::Failure& f) {
                // The status line is the proxy's, not the server's: the refusal comes before a
                // tunnel exists. Naming the proxy in the message keeps the two apart for the user.
                EXPECT_EQ(f.message(), "HTTP/1.0 401 Unauthorized (über den Proxy 127.0.0.1:" +
                                           std::to_string(proxy_port) + ")");
            }
        }
    }
    const std::string log = read_file(root / "tinyproxy.log");
    EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(secure_port) + " HTTP/1.1"), std::string::npos)
        << log;
    // The target path is sent only inside TLS, so in the proxy's log it would mean that the
    // request had gone to the proxy in the clear.
    EXPECT_EQ(log.find("/kb/newest"), std::string::npos) << "the proxy saw inside the tunnel";

    // Through a SOCKS5 tunnel, TLS runs inside it alike; the proxy resolves the name.
    const std::uint16_t socks_port = free_port();
    ChildServer socks({"python3", KOLBRIN_SOURCE_DIR "/tests/support/socks_server.py",
                       std::to_string(socks_port), (root / "socks.log").string()},
                      root);
    ASSERT_TRUE(ChildServer::listening(socks_port));
    Proxy socks5;
    socks5.server = *parse_authority("127.0.0.1:" + std::to_string(socks_port));
    // With this kind the host name is handed to the proxy unresolved, which is why its log must
    // show "localhost" and the port and not an address.
    socks5.kind = ProxyKind::socks5h;
    HttpClient tunnelled({}, [socks5](const Url&, const Tick&) -> Route { return socks5; });
    update::ArchiveSink quiet;
    EXPECT_EQ(update::fetch_version_document(tunnelled, {"localhost", secure_port, Scheme::https}, quiet),
              "1.5");
    EXPECT_NE(read_file(root / "socks.log").find("localhost:" + std::to_string(secure_port)),
              std::string::npos)
        << read_file(root / "socks.log");
}

// A download over TLS that breaks off goes on as a plain one does (nginx ends TLS in front of the
// cutting relay, which breaks off the body behind it), and each new connection resumes the TLS
// session of the one before.
TEST(NginxTls, ABrokenDownloadGoesOnOverANewConnectionThatResumesTheSession) {
    if (nginx_binary() == nullptr)
        SKIP_OR_FAIL_IN_CI("nginx is not installed (scripts/install-deps.sh brings it)");
    const test_support::TlsScene scene("tls-resume");
    if (!scene.ready()) SKIP_OR_FAIL_IN_CI(test_support::no_trust_store);
    const test_support::TestAuthority& authority = scene.authority;
    const fs::path& root = scene.root;
    const std::string archive = test_support::patterned_bytes(4 << 20);
    write_file(root / "www/kb/1.5/update.zip", archive);
    const std::uint64_t half = archive.size() / 2, most = archive.size() * 9 / 10;
    // The path of a request is client, nginx with TLS on front, the relay on cutting, and the
    // plain server on upstream. The same nginx process serves both ends.
    const std::uint16_t upstream = free_port(), cutting = free_port(), front = free_port();
    const std::string pair = write_pair(root, "server", authority.issue({"localhost"}));
    // The log_format has to stand at http level, so it comes ahead of the server block in the
    // extra text. The block's own access_log keeps the client's requests apart from those the
    // relay makes to the plain server. The session field is "r" for a resumed session and "." for
    // a new one.
    Nginx nginx(
        root, upstream,
        "  log_format tls '$connection $request $ssl_session_reused';\n"
        "  server {\n    listen 127.0.0.1:" +
            std::to_string(front) + " ssl;\n    ssl_certificate " + pair + ".crt;\n    ssl_certificate_key " +
            pair + ".key;\n    access_log " + (root / "tls.log").string() +
            " tls;\n    location / { proxy_pass http://127.0.0.1:" + std::to_string(cutting) + "; }\n  }\n");
    ASSERT_TRUE(nginx.ready()) << read_file(root / "error.log");
    // The second cut is most - half, or 1,677,721 bytes, because the plain nginx behind the relay
    // answers the range with the rest of the file alone.
    ChildServer cutter({"python3", KOLBRIN_SOURCE_DIR "/tests/support/cutting_server.py",
                        std::to_string(cutting), std::to_string(upstream), std::to_string(half),
                        std::to_string(most - half)},
                       root);
    ASSERT_TRUE(ChildServer::listening(cutting));
    // ready() covered the plain port only; the TLS port is the one the client connects to.
    ASSERT_TRUE(ChildServer::listening(front));
    // The TLS session has to survive the broken connections, so one client makes the whole
    // download.
    HttpClient client;
    base::ByteBuffer body;
    Resumptions resumptions;
    update::fetch_update_archive(client, {"localhost", front, Scheme::https}, "1.5", body, archive.size(),
                                 resumptions);
    EXPECT_TRUE(body.view() == archive) << body.size() << " bytes";
    EXPECT_EQ(resumptions.at, (std::vector<std::uint64_t>{half, most}));
    // Three connections, one request each; the second and the third resumed the session.
    std::istringstream log(read_file(root / "tls.log"));
    // The request line contains spaces itself, so the field is taken from after the last one: "9
    // GET /kb/1.5/update.zip HTTP/1.1 r" gives "r".
    std::vector<std::string> reused;
    for (std::string line; std::getline(log, line);)
        reused.push_back(line.substr(line.rfind(' ') + 1));
    // The first connection has no session to resume, hence the dot. Comparing the whole list also
    // fixes the number of requests at three, one for each cut and one that finishes.
    EXPECT_EQ(reused, (std::vector<std::string>{".", "r", "r"})) << read_file(root / "tls.log");
}

} // namespace
} // namespace kolbrin::net
