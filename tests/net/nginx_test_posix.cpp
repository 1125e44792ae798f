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
#include "support/file_tree.hpp"
#include "support/platform.hpp"
#include "update/update_server.hpp"

extern char** environ;

namespace kolbrin::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* nginx_binary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

using test_support::read_file;

// nginx in the foreground in a directory of its own, stopped when the test ends.
class Nginx {
public:
    Nginx(const fs::path& root, std::uint16_t port) : root_(root), port_(port) {
        fs::create_directories(root / "tmp");
        std::ostringstream conf;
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
        conf << "  default_type application/octet-stream;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port << ";\n"
             << "    root " << (root / "www").string() << ";\n"
             << "    location = /kb/newest { default_type text/plain; add_header Set-Cookie \"probe=1; "
                "Path=/kb\"; }\n"
             << "  }\n}\n";
        write_file(root / "nginx.conf", conf.str());
        std::string conf_path = (root / "nginx.conf").string(), prefix = root.string();
        const char* argv[] = {nginx_binary(), "-p", prefix.c_str(), "-c", conf_path.c_str(), nullptr};
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until nginx accepts connections.
    bool ready() {
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            try {
                net::Connection::connect("127.0.0.1", port_, 1s);
                return true;
            } catch (const base::Failure&) {
                std::this_thread::sleep_for(50ms);
            }
        }
        return false;
    }

private:
    fs::path root_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

TEST(Nginx, VersionDocumentAndArchiveOverOneKeptConnection) {
    if (nginx_binary() == nullptr)
        SKIP_OR_FAIL_IN_CI("nginx is not installed (scripts/install-deps.sh brings it)");
    fs::path root = fs::temp_directory_path() / ("kolbrin-nginx-" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::string archive(1 << 20, '\0');
    for (std::size_t i = 0; i < archive.size(); ++i)
        archive[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(root / "www/kb/newest", "1.5");
    write_file(root / "www/kb/1.5/update.zip", archive);

    std::uint16_t port;
    {
        net::Listener probe;
        port = probe.port();
    }
    {
        Nginx nginx(root, port);
        ASSERT_TRUE(nginx.ready()) << read_file(root / "error.log");
        const net::Authority host{"127.0.0.1", port};
        update::ArchiveSink quiet;

        HttpClient client;
        const std::string version = update::fetch_version_document(client, host, quiet);
        EXPECT_EQ(version, "1.5");
        base::ByteBuffer body;
        update::fetch_update_archive(client, host, version, body, update::ExchangeLimits().max_archive_size,
                                     quiet);
        EXPECT_TRUE(body.view() == archive);

        try {
            update::fetch_update_archive(client, host, "9.9", body, update::ExchangeLimits().max_archive_size,
                                         quiet);
            ADD_FAILURE() << "a missing archive was fetched";
        } catch (const HttpStatusFailure& f) {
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
    ASSERT_EQ(lines.size(), 3u);
    const std::string connection = lines[0].substr(0, lines[0].find(' '));
    EXPECT_EQ(lines[0], connection + " GET /kb/newest HTTP/1.1 [-]");
    EXPECT_EQ(lines[1], connection + " GET /kb/1.5/update.zip HTTP/1.1 [probe=1]");
    EXPECT_EQ(lines[2], connection + " GET /kb/9.9/update.zip HTTP/1.1 [probe=1]");
    fs::remove_all(root);
}

// A program of the tests in the background, on a folder of its own, stopped when the test ends.
class Background {
public:
    explicit Background(std::vector<std::string> argv, const fs::path& folder) {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until `port` accepts connections.
    static bool listening(std::uint16_t port) {
        for (int i = 0; i < 100; ++i) {
            try {
                net::Connection::connect("127.0.0.1", port, 1s);
                return true;
            } catch (const base::Failure&) {
                std::this_thread::sleep_for(50ms);
            }
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

std::uint16_t free_port() {
    net::Listener probe;
    return probe.port();
}

// Records where the download went on.
struct Resumptions : update::ArchiveSink {
    std::vector<std::uint64_t> at;
    void resuming(std::uint64_t have, const base::Failure&) override { at.push_back(have); }
    void pause(std::chrono::milliseconds) override {}
};

TEST(Nginx, ABrokenDownloadGoesOnWithRangesOrStartsOverWithout) {
    if (nginx_binary() == nullptr)
        SKIP_OR_FAIL_IN_CI("nginx is not installed (scripts/install-deps.sh brings it)");
    const fs::path root = fs::temp_directory_path() / ("kolbrin-resume-" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::string archive(4 << 20, '\0');
    for (std::size_t i = 0; i < archive.size(); ++i)
        archive[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(root / "www" / "kb" / "1.5" / "update.zip", archive);
    const std::uint64_t half = archive.size() / 2, most = archive.size() * 9 / 10;
    const std::string relay = KOLBRIN_SOURCE_DIR "/tests/support/cutting_server.py";
    struct Case {
        const char* server;
        std::vector<std::uint64_t> resumed_at;
    };
    // nginx answers the Range (tied by its ETag) with the rest; Python's server has no ranges and
    // sends the whole again, so the download starts over, and is cut at nine tenths of that.
    for (const Case& c : {Case{"nginx", {half, most}}, Case{"python", {half, most}}}) {
        const std::uint16_t upstream = free_port(), front = free_port();
        std::optional<Nginx> nginx;
        std::optional<Background> python;
        if (std::string(c.server) == "nginx") {
            nginx.emplace(root, upstream);
            ASSERT_TRUE(nginx->ready()) << read_file(root / "error.log");
        } else {
            python.emplace(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(upstream),
                                                    "--bind", "127.0.0.1", "--directory",
                                                    (root / "www").string()},
                           root);
            ASSERT_TRUE(Background::listening(upstream));
        }
        const std::uint64_t second_cut = std::string(c.server) == "nginx" ? most - half : most;
        Background cutter({"python3", relay, std::to_string(front), std::to_string(upstream),
                           std::to_string(half), std::to_string(second_cut)},
                          root);
        ASSERT_TRUE(Background::listening(front));
        HttpClient client;
        base::ByteBuffer body;
        Resumptions resumptions;
        update::fetch_update_archive(client, {"127.0.0.1", front}, "1.5", body, archive.size(), resumptions);
        EXPECT_TRUE(body.view() == archive) << c.server << ": " << body.size() << " bytes";
        EXPECT_EQ(resumptions.at, c.resumed_at) << c.server;
    }
    fs::remove_all(root);
}

} // namespace
} // namespace kolbrin::net
