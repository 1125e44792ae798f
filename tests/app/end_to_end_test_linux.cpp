// Linux only: the updater program as a user runs it in a terminal, against a real web server
// on loopback, with a running main program in a real install directory.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/services.hpp"
#include "app/status_texts.hpp"
#include "base/failure.hpp"
#include "net/socket.hpp"
#include "support/child_process.hpp"
#include "support/child_server_linux.hpp"
#include "support/file_tree.hpp"
#include "support/pe_builder.hpp"
#include "support/platform.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates_linux.hpp"
#include "support/zip_builder.hpp"
#include "update/release_notes.hpp"

extern char** environ;

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::read_file;

// The stand-in for Kolbrin ends as asked to close, by the default action of SIGTERM.
constexpr int closed_on_request = 128 + SIGTERM;

// Ends a process the test started (none where `pid` is not positive) and reaps it.
void end_child(pid_t pid) {
    // The check matters for more than tidiness: kill with 0 would signal the test's own process
    // group and with -1 every process it may reach. A process that could not be started has -1
    // here.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

// Python's web server over a folder, on a loopback port of its own; a slow one sends each file
// in pieces of 64 KiB, a tenth of a second apart.
class WebServer {
public:
    // `log`: where the server's request log goes (python's http.server writes one line per
    // request); nowhere when empty.
    explicit WebServer(const fs::path& root, bool slow = false, const fs::path& log = {})
        : port_(test_support::free_port()),
          server_(slow ? std::vector<std::string>{"python3",
                                                  KOLBRIN_SOURCE_DIR "/tests/support/slow_server.py",
                                                  std::to_string(port_), root.string()}
                       : std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port_),
                                                  "--bind", "127.0.0.1", "--directory", root.string()},
                  {}, log) {
        server_.serves(port_);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::uint16_t port_;
    test_support::ChildServer server_;
};

// Ends the processes running the program at `path` (the relaunched one is nobody's child).
void stop_program_at(const fs::path& path) {
    // Compares the program file behind each process, not its name or arguments. Entries of /proc
    // that are no process, or one that has just ended, yield an error and an empty path, which
    // does not match; so stoi sees nothing but process numbers. The path has to be absolute, as
    // the link is.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) == path)
            ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
}

struct Installation {
    test_support::TempDir dir;
    fs::path install, www, record;
    bool signed_ok = false;

    // `more` joins the release's files (by name and data); `lay_out` runs on the empty
    // installation folder before anything is put into it.
    explicit Installation(std::vector<test_support::ZipEntry> more = {},
                          const std::function<void(const fs::path&)>& lay_out = {})
        : install(dir.path() / "install"), www(dir.path() / "www"), record(dir.path() / "started.log") {
        fs::create_directories(install);
        // Has to come before the first copy: a file system mounted on the folder afterwards would
        // hide what was already in it.
        if (lay_out) lay_out(install);
        fs::copy_file(KOLBRIN_UPDATE_PROGRAM, install / "update");
        fs::copy_file(test_support::sleeper_program(), install / "kolbrin.exe");
        // The stray update.zip stands for what an earlier run left; a successful update must end
        // without it.
        test_support::write_tree(install, {{"version.txt", "1.4"}, {"update.zip", "left over"}});
        // The new version, published as the publisher does it: the same stand-in program,
        // executable, and the version file, from a release folder into the web root.
        const fs::path release = dir.path() / "release";
        fs::create_directories(release);
        fs::copy_file(test_support::sleeper_program(), release / "kolbrin.exe");
        // The executable bit has to be in the release folder at publishing, since the updated
        // Kolbrin is started from what the archive holds.
        fs::permissions(release / "kolbrin.exe", fs::perms::owner_exec, fs::perm_options::add);
        test_support::write_tree(release, {{"version.txt", "1.5"}});
        // Just the name and the data of an entry are taken over; how it is packed is up to the
        // publishing tool.
        for (const auto& e : more)
            test_support::write_tree(release, {{e.name, e.data}});
        const std::string publish = std::string(KOLBRIN_UPDATE_SIGN_PROGRAM) +
                                    " publish --key '" KOLBRIN_TEST_SIGNING_KEY "' --version 1.5 --from '" +
                                    release.string() + "' --web-root '" + www.string() + "' >/dev/null";
        // Without a key the publishing command is not run at all. A constructor cannot use ASSERT,
        // so the result is kept here and each test that needs the release asserts it first.
        signed_ok = std::string(KOLBRIN_TEST_SIGNING_KEY) != "" && std::system(publish.c_str()) == 0;
        ::setenv("KOLBRIN_TEST_RECORD", record.c_str(), 1);
    }

    // `text` with "{ASKED}" standing for what the terminal shows up to the first answer: the search,
    // the download's size (the notes document has no notes), the question and its three answers.
    std::string expected(std::string text) const {
        const std::string asked = "Suche nach neuer Version\n" +
                                  update::download_size_text(fs::file_size(www / "kb/1.5/update.zip")) +
                                  "\nBestätigen\nIhre Version: 1.4\nAktuelle Version: 1.5\nUpdaten?\n[OK] / "
                                  "Abbrechen / Überspringen: ";
        if (const std::size_t at = text.find("{ASKED}"); at != std::string::npos) text.replace(at, 7, asked);
        return text;
    }

    // Runs the updater in the terminal with the given answers; returns its output.
    // `environment`: further NAME=VALUE words for the updater's environment.
    // `through`: what the output goes through on its way to the file (" | cat").
    std::string run_updater(const std::string& host, const std::string& answers, int& status,
                            const std::string& environment = "", const std::string& through = "",
                            const std::string& argument = "1.4") {
        const fs::path out = dir.path() / "out.txt";
        // The stream is a temporary, closed at the end of this statement, so the answers are on
        // disk before the updater opens them.
        std::ofstream(dir.path() / "answers.txt") << answers;
        // With both display variables removed the updater has to use the terminal. The place of
        // 2>&1 depends on the case: after the file when the output goes straight there, before the
        // pipe when it goes through another command, so that errors take the same way as the rest.
        const std::string command = "cd '" + install.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY " +
                                    environment + " KOLBRIN_UPDATE_HOST=" + host + " ./update " + argument +
                                    " < '" + (dir.path() / "answers.txt").string() + "'" +
                                    (through.empty() ? " > '" + out.string() + "' 2>&1"
                                                     : " 2>&1" + through + " > '" + out.string() + "'");
        // This is the raw wait status: 0 means the command ended with 0, but an exit with 1 has to
        // be read with WIFEXITED and WEXITSTATUS. With a pipe the shell reports the last command
        // of it, not the updater.
        status = std::system(command.c_str());
        return read_file(out);
    }
};

TEST(EndToEndLinux, UpdateInTheTerminal) {
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    WebServer server(in.www);
    test_support::ChildProcess running(in.install / "kolbrin.exe");
    ASSERT_TRUE(running.started());
    std::this_thread::sleep_for(300ms);

    // Through a pipe that ends only once every writer has closed it: Kolbrin, started again, holds
    // none of it.
    int status = 0;
    const std::string output = in.run_updater(server.host(), "\nok\n", status, "", " | timeout 30 cat");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output,
              in.expected("{ASKED}Lade neue Version\nBestätigen\nKolbrin! muss geschlossen werden\nOK?\n"
                          "[OK] / Abbrechen: Schließe Kolbrin!\nEntpacke neue Version\nStarte "
                          "Kolbrin!\nUpdate erfolgreich\n"
                          "Schließe Anwendung (2)\nSchließe Anwendung (1)\n"));
    EXPECT_EQ(running.wait(10s), closed_on_request) << "the running main program was not stopped";
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.5");
    EXPECT_FALSE(fs::exists(in.install / "update.zip"));
    // The new program was started with "dontupdate" alone, detached from the updater.
    std::string started;
    for (int i = 0; i < 100 && started.find("dontupdate") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        started = read_file(in.record);
    }
    EXPECT_EQ(started, "started\nstarted dontupdate\n");
    stop_program_at(in.install / "kolbrin.exe");
}

TEST(EndToEndLinux, CancelLeavesEverythingAsItWas) {
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    WebServer server(in.www);
    test_support::ChildProcess running(in.install / "kolbrin.exe");
    ASSERT_TRUE(running.started());
    const test_support::FileTree before = test_support::installed_tree(in.install);
    int status = 0;
    const std::string output = in.run_updater(server.host(), "Abbrechen\n", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, in.expected("{ASKED}Schließe Anwendung (2)\nSchließe Anwendung (1)\n"));
    EXPECT_EQ(running.wait(0ms), std::nullopt) << "the main program was stopped";
    EXPECT_EQ(test_support::digest(test_support::installed_tree(in.install)), test_support::digest(before));
}

TEST(EndToEndLinux, KolbrinIsAskedToCloseBeforeItIsStopped) {
    const std::string to_the_request =
        "{ASKED}Lade neue Version\nBestätigen\nKolbrin! muss geschlossen werden\nOK?\n"
        "[OK] / Abbrechen: Schließe Kolbrin!\n";
    const std::string question =
        "Bestätigen\nKolbrin! ist noch nicht beendet.\nJetzt beenden? Nicht gespeicherte Änderungen gehen "
        "verloren.\n[Weiter warten] / Jetzt beenden / Abbrechen: ";
    const std::string installed = "Entpacke neue Version\nStarte Kolbrin!\nUpdate erfolgreich\nSchließe "
                                  "Anwendung (2)\nSchließe Anwendung (1)\n";
    const std::string countdown = "Schließe Anwendung (2)\nSchließe Anwendung (1)\n";
    struct Case {
        const char* name;
        std::string on_close; // the stand-in's answer to SIGTERM; DOC stands for the document's path
        std::string answers;
        std::string output;
        std::optional<int> status; // of the running stand-in: nullopt, still running
        bool updated;
        std::string started; // what the stand-ins recorded: the test's start, then the updater's
        std::string logged;
    };
    const Case cases[] = {
        {"saves and ends", "save:DOC", "\n\n", to_the_request + installed, 0, true,
         "started\nstarted dontupdate\n", ") hat sich auf die Bitte hin beendet"},
        // The default answer waits longer: the save of 12 s is never cut.
        {"saves for 12 s, Enter waits", "slowsave:12:DOC", "\n\n\n", to_the_request + question + installed, 0,
         true, "started\nstarted dontupdate\n", ") hat sich auf die Bitte hin beendet, nach 1"},
        {"ignores, j ends it", "ignore", "\n\nj\n", to_the_request + question + installed, 128 + SIGKILL,
         true, "started\nstarted dontupdate\n", ") wird zwangsweise beendet"},
        // Still saving at Abbrechen: it ends after the answer, and is started again then.
        {"saves for 12 s, Abbrechen", "slowsave:12:DOC", "\n\nAbbrechen\n",
         to_the_request + question + countdown, 0, false, "started\nstarted dontupdate\n",
         "Kolbrin! hat sich nach dem Abbruch doch beendet und wird wieder gestartet"},
    };
    for (const Case& c : cases) {
        Installation in;
        ASSERT_TRUE(in.signed_ok)
            << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
        WebServer server(in.www);
        const fs::path document = in.dir.path() / "document.txt";
        std::string on_close = c.on_close;
        if (const std::size_t at = on_close.find("DOC"); at != std::string::npos)
            on_close.replace(at, 3, document.string());
        ::setenv("KOLBRIN_TEST_ON_CLOSE", on_close.c_str(), 1);
        test_support::ChildProcess running(in.install / "kolbrin.exe");
        ::unsetenv("KOLBRIN_TEST_ON_CLOSE");
        ASSERT_TRUE(running.started());
        std::this_thread::sleep_for(300ms);
        const test_support::FileTree before = test_support::installed_tree(in.install);

        int status = 0;
        const std::string output = in.run_updater(server.host(), c.answers, status);
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_EQ(output, in.expected(c.output)) << c.name;
        EXPECT_EQ(running.wait(c.status ? 10s : 0ms), c.status) << c.name;
        if (c.updated) {
            EXPECT_EQ(read_file(in.install / "version.txt"), "1.5") << c.name;
        } else {
            EXPECT_EQ(test_support::digest(test_support::installed_tree(in.install)),
                      test_support::digest(before))
                << c.name;
        }
        if (c.on_close.find("save") != std::string::npos) {
            // The whole document, written before the stand-in ended and the update went on.
            const std::string saved = read_file(document);
            EXPECT_TRUE(saved.ends_with("end of the document\n"))
                << c.name << ": " << saved.size() << " bytes";
            EXPECT_NE(saved.find("line 199999 of the document\n"), std::string::npos) << c.name;
        }
        std::string started;
        for (int i = 0; i < 100 && started != c.started; ++i) {
            std::this_thread::sleep_for(50ms);
            started = read_file(in.record);
        }
        EXPECT_EQ(started, c.started) << c.name;
        const std::string log = read_file(in.install / "update.log");
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        stop_program_at(in.install / "kolbrin.exe");
    }
}

// A Kolbrin started by a script that ends its whole process group when asked to close (and the
// updater is in that group, as Kolbrin started it): the updater leaves the group first, and the
// update goes through.
TEST(EndToEndLinux, TheUpdaterOutlivesKolbrinsProcessGroup) {
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    WebServer server(in.www);
    std::ofstream(in.dir.path() / "answers.txt") << "\n\n";
    const fs::path out = in.dir.path() / "out.txt";
    fs::remove(in.install / "kolbrin.exe");
    std::ofstream(in.install / "kolbrin.exe")
        << "#!/bin/sh\ntrap 'trap - TERM; kill 0' TERM\n"
        << "env -u DISPLAY -u WAYLAND_DISPLAY KOLBRIN_UPDATE_HOST=" << server.host() << " ./update 1.4 < '"
        << (in.dir.path() / "answers.txt").string() << "' > '" << out.string() << "' 2>&1 &\n"
        << "while :; do sleep 0.1; done\n";
    fs::permissions(in.install / "kolbrin.exe", fs::perms::owner_all);
    // A session of its own, so that the group it ends is not the test's.
    test_support::ChildProcess group_leader(
        "/bin/sh", {"-c", "cd '" + in.install.string() + "' && exec setsid ./kolbrin.exe"});
    ASSERT_TRUE(group_leader.started());
    std::string output;
    for (int i = 0; i < 600 && !output.ends_with("Schließe Anwendung (1)\n"); ++i) {
        std::this_thread::sleep_for(50ms);
        output = read_file(out);
    }
    EXPECT_EQ(output,
              in.expected("{ASKED}Lade neue Version\nBestätigen\nKolbrin! muss geschlossen werden\nOK?\n"
                          "[OK] / Abbrechen: Schließe Kolbrin!\nEntpacke neue Version\nStarte Kolbrin!\n"
                          "Update erfolgreich\nSchließe Anwendung (2)\nSchließe Anwendung (1)\n"));
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.5");
    stop_program_at(in.install / "kolbrin.exe");
}

// tinyproxy from Debian's package on a loopback port of its own, in the foreground, logging
// every request; with `user` and `password`, it asks for them (Basic).
class Tinyproxy {
public:
    Tinyproxy(const fs::path& folder, const std::string& user = "", const std::string& password = "")
        : log_(folder / "tinyproxy.log"), port_(test_support::free_port()) {
        const fs::path config = folder / "tinyproxy.conf";
        std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogFile \""
                              << log_.string()
                              << "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n"
                              << (user.empty() ? "" : "BasicAuth " + user + " " + password + "\n");
        server_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()});
        server_->serves(port_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The requests it passed on, as its log names them.
    std::string log() const { return read_file(log_); }

private:
    fs::path log_;
    std::uint16_t port_;
    std::optional<test_support::ChildServer> server_;
};

// The SOCKS5 proxy of tests/support/socks_server.py on a loopback port of its own, writing each
// tunnel's target to its log; with `user` and `password`, it asks for them.
class SocksProxy {
public:
    SocksProxy(const fs::path& folder, const std::string& user = "", const std::string& password = "")
        : log_(folder / "socks.log"), port_(test_support::free_port()), server_([&] {
              std::vector<std::string> argv = {"python3", KOLBRIN_SOURCE_DIR "/tests/support/socks_server.py",
                                               std::to_string(port_), log_.string()};
              if (!user.empty()) argv.insert(argv.end(), {user, password});
              return argv;
          }()) {
        server_.serves(port_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return read_file(log_); }

private:
    fs::path log_;
    std::uint16_t port_;
    test_support::ChildServer server_;
};

TEST(EndToEndLinux, ThroughTheProxyTheEnvironmentNames) {
    if (std::system("command -v tinyproxy >/dev/null") != 0)
        SKIP_OR_FAIL_IN_CI("tinyproxy is missing (scripts/install-deps.sh brings it)");
    const std::string installed_run =
        "{ASKED}Lade neue Version\nBestätigen\nKolbrin! muss geschlossen werden\nOK?\n"
        "[OK] / Abbrechen: Schließe Kolbrin!\nEntpacke neue Version\nStarte Kolbrin!\nUpdate erfolgreich\n"
        "Schließe Anwendung (2)\nSchließe Anwendung (1)\n";
    const std::string failed = "Suche nach neuer Version\nupdate\n";
    std::uint16_t closed_port;
    {
        net::Listener probe;
        closed_port = probe.port();
    }
    // Which way the requests went: through tinyproxy, through the SOCKS proxy, directly, or nowhere.
    enum class Way { http_proxy, socks, direct, nowhere };
    struct Case {
        const char* name;
        bool asks_for_credentials;
        // {PROXY} stands for tinyproxy's address, {SOCKS} for the SOCKS proxy's, {CLOSED} for a
        // port nothing listens on (here and in the output).
        std::string environment;
        Way way;
        std::string output_start; // empty: the whole installed run
    };
    const Case cases[] = {
        {"http_proxy", false, "http_proxy=http://{PROXY}", Way::http_proxy, ""},
        {"no_proxy names the server", false, "http_proxy=http://{PROXY} no_proxy=localhost,127.0.0.1",
         Way::direct, ""},
        {"NO_PROXY names it", false, "http_proxy=http://{PROXY} NO_PROXY=127.0.0.0/8", Way::direct, ""},
        {"HTTP_PROXY alone is not taken", false, "HTTP_PROXY=http://{PROXY}", Way::direct, ""},
        {"credentials in the URL", true, "http_proxy=http://kolbrin:geheim@{PROXY}", Way::http_proxy, ""},
        {"a 407 without them", true, "http_proxy=http://{PROXY}", Way::http_proxy,
         failed + "HTTP/1.0 407 Proxy Authentication Required"},
        {"SOCKS5 with credentials", true, "http_proxy=socks5h://kolbrin:geheim@{SOCKS}", Way::socks, ""},
        {"SOCKS5 from all_proxy", false, "ALL_PROXY=socks5://{SOCKS}", Way::socks, ""},
        {"a proxy the updater does not speak", false, "http_proxy=socks4://kolbrin:geheim@{PROXY}",
         Way::nowhere,
         failed + "Die Proxy-Einstellung http_proxy='socks4://***@{PROXY}' ist nicht verwendbar: unbekanntes "
                  "Schema"},
        {"a proxy value that is no address", false, "'http_proxy=http://{PROXY}/proxy'", Way::nowhere,
         failed + "Die Proxy-Einstellung http_proxy='http://{PROXY}/proxy' ist nicht verwendbar: ungültige "
                  "Adresse"},
        {"a proxy that refuses the connection", false, "http_proxy=http://127.0.0.1:{CLOSED}", Way::nowhere,
         failed + "Socket-Fehler # 10061Verbindung abgelehnt. (über den Proxy 127.0.0.1:{CLOSED})"},
    };
    for (const Case& c : cases) {
        Installation in;
        ASSERT_TRUE(in.signed_ok)
            << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
        const fs::path server_log = in.dir.path() / "server.log";
        WebServer server(in.www, false, server_log);
        Tinyproxy proxy(in.dir.path(), c.asks_for_credentials ? "kolbrin" : "", "geheim");
        SocksProxy socks(in.dir.path(), c.asks_for_credentials ? "kolbrin" : "", "geheim");
        test_support::ChildProcess running(in.install / "kolbrin.exe");
        ASSERT_TRUE(running.started());
        const auto placed = [&](std::string text) {
            for (const auto& [mark, value] :
                 {std::pair<std::string, std::string>{"{PROXY}", proxy.url().substr(7)},
                  {"{SOCKS}", socks.address()},
                  {"{CLOSED}", std::to_string(closed_port)}})
                for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
                    text.replace(at, mark.size(), value);
            return text;
        };
        int status = 0;
        const std::string output = in.run_updater(server.host(), "\n\n\n", status, placed(c.environment));
        if (c.output_start.empty()) {
            EXPECT_EQ(output, in.expected(installed_run)) << c.name;
            EXPECT_EQ(read_file(in.install / "version.txt"), "1.5") << c.name;
        } else {
            const std::string expected = placed(c.output_start);
            EXPECT_EQ(output.substr(0, expected.size()), expected) << c.name << ": " << output;
        }
        const std::string proxy_log = proxy.log(), socks_log = socks.log();
        const std::string update_log = read_file(in.install / "update.log");
        const std::string newest = "GET http://" + server.host() + "/kb/newest";
        EXPECT_EQ(update_log.find("geheim"), std::string::npos) << c.name << ": the password reached the log";
        EXPECT_EQ(proxy_log.find(newest) != std::string::npos, c.way == Way::http_proxy) << c.name << "\n"
                                                                                         << proxy_log;
        EXPECT_EQ(socks_log.find("CONNECT " + server.host()) != std::string::npos, c.way == Way::socks)
            << c.name << "\n"
            << socks_log;
        if (c.way == Way::http_proxy) {
            EXPECT_NE(update_log.find("über den Proxy " + proxy.url()), std::string::npos) << c.name << "\n"
                                                                                           << update_log;
        } else if (c.way == Way::socks) {
            EXPECT_NE(update_log.find("über den Proxy socks5"), std::string::npos) << c.name << "\n"
                                                                                   << update_log;
            EXPECT_EQ(socks_log.find("user=kolbrin") != std::string::npos, c.asks_for_credentials)
                << socks_log;
        } else if (c.way == Way::direct) {
            EXPECT_NE(update_log.find("ms, neue Verbindung, direkt"), std::string::npos) << c.name << "\n"
                                                                                         << update_log;
        } else {
            // Nothing went around the proxy: the server never saw a request.
            EXPECT_EQ(read_file(server_log).find("GET "), std::string::npos) << c.name;
            EXPECT_EQ(read_file(in.install / "version.txt"), "1.4") << c.name;
        }
        if (c.output_start.empty() && c.way == Way::http_proxy) {
            EXPECT_NE(proxy_log.find("GET http://" + server.host() + "/kb/1.5/update.zip"), std::string::npos)
                << c.name << "\n"
                << proxy_log;
        }
        stop_program_at(in.install / "kolbrin.exe");
    }
}

// Publishes a release of the stand-in program (executable) and `files` with update-sign, as the
// publisher does, into the installation's web root; `options` go to update-sign after the others.
bool publish_release(const Installation& in, const std::string& version, const test_support::FileTree& files,
                     const std::string& options = "") {
    const fs::path release = in.dir.path() / ("release-" + version);
    fs::create_directories(release);
    fs::copy_file(test_support::sleeper_program(), release / "kolbrin.exe");
    fs::permissions(release / "kolbrin.exe", fs::perms::owner_exec, fs::perm_options::add);
    test_support::write_tree(release, files);
    const std::string command = std::string(KOLBRIN_UPDATE_SIGN_PROGRAM) +
                                " publish --key '" KOLBRIN_TEST_SIGNING_KEY "' --version " + version +
                                " --from '" + release.string() + "' --web-root '" + in.www.string() + "' " +
                                options + " >/dev/null";
    return std::system(command.c_str()) == 0;
}

// Updates the installation of `installed` in the terminal, both dialogs answered, with Kolbrin
// running meanwhile (answering a request to close as `on_close` says): whether it ended in success.
bool update_release(const Installation& in, const WebServer& server, const std::string& installed,
                    const std::string& on_close = "") {
    ::setenv("KOLBRIN_TEST_ON_CLOSE", on_close.c_str(), 1);
    // The variable is in place for this start alone, so the Kolbrin the updater starts again does
    // not save a second time.
    test_support::ChildProcess running(in.install / "kolbrin.exe");
    ::unsetenv("KOLBRIN_TEST_ON_CLOSE");
    std::this_thread::sleep_for(200ms);
    const fs::path out = in.dir.path() / "out.txt";
    std::ofstream(in.dir.path() / "answers.txt") << "\n\n";
    const std::string command = "cd '" + in.install.string() +
                                "' && env -u DISPLAY KOLBRIN_UPDATE_HOST=" + server.host() + " ./update " +
                                installed + " < '" + (in.dir.path() / "answers.txt").string() + "' > '" +
                                out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    // Ends the relaunched Kolbrin before the next update, which would otherwise find two of them,
    // and before the program file is published or replaced again.
    stop_program_at(in.install / "kolbrin.exe");
    // Both signs are needed: the status alone does not say that something was installed, as a
    // cancelled run ends with 0 too.
    return status == 0 && read_file(out).find("Update erfolgreich") != std::string::npos;
}

TEST(EndToEndLinux, ThreeReleasesInARowDropAndRenameFiles) {
    // 1.5 over a 1.4 laid out by hand (no record: nothing removed), 1.6 drops a file (which Kolbrin
    // writes as it closes: it stays), 1.7 renames a library: each update leaves exactly its
    // release, with what the user added and what Kolbrin saved.
    Installation in(
        {{.name = "old.txt", .data = "in 1.5 only"}, {.name = "bin/lib-1.dll", .data = "library 1"}});
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    // A file that is in no release, by which each later step shows that the user's files stay.
    test_support::write_tree(in.install, {{"mine.txt", "the user's"}});
    const auto publish = [&](const std::string& version, const test_support::FileTree& files) {
        return publish_release(in, version, files);
    };
    WebServer server(in.www);
    const auto update_from = [&](const std::string& installed, const std::string& on_close = "") {
        return update_release(in, server, installed, on_close);
    };
    const auto files_of = [&] {
        // Folders and the updater itself are left out, so the sets below name just the files that
        // the releases, the user or Kolbrin put there.
        std::set<std::string> names;
        for (const auto& [path, content] : test_support::installed_tree(in.install))
            if (!path.ends_with("/") && path != "update") names.insert(path);
        return names;
    };
    // Version 1.5 comes from the Installation's constructor. This run also leaves the record from
    // which the next one knows what belonged to 1.5.
    ASSERT_TRUE(update_from("1.4"));
    EXPECT_EQ(files_of(),
              (std::set<std::string>{"bin/lib-1.dll", "kolbrin.exe", "mine.txt", "old.txt", "version.txt"}));
    ASSERT_TRUE(publish("1.6", {{"version.txt", "1.6"}, {"bin/lib-1.dll", "library 1"}}));
    // 1.6 has no old.txt any more, but Kolbrin saves to exactly that path when asked to close. The
    // file therefore differs from what 1.5 installed and must not be removed.
    ASSERT_TRUE(update_from("1.5", "save:" + (in.install / "old.txt").string()));
    EXPECT_EQ(files_of(),
              (std::set<std::string>{"bin/lib-1.dll", "kolbrin.exe", "mine.txt", "old.txt", "version.txt"}));
    EXPECT_TRUE(read_file(in.install / "old.txt").ends_with("end of the document\n"));
    EXPECT_NE(read_file(in.install / "update.log")
                  .find("Entfällt mit der neuen Version, bleibt aber, da beim Beenden geändert: old.txt"),
              std::string::npos)
        << read_file(in.install / "update.log");
    ASSERT_TRUE(publish("1.7", {{"version.txt", "1.7"}, {"bin/lib-2.dll", "library 2"}}));
    // The library changes its name, which to the updater is one new file and one that is dropped.
    // old.txt is still expected afterwards, although 1.7 does not contain it either.
    ASSERT_TRUE(update_from("1.6"));
    EXPECT_EQ(files_of(),
              (std::set<std::string>{"bin/lib-2.dll", "kolbrin.exe", "mine.txt", "old.txt", "version.txt"}));
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.7");
    EXPECT_NE(read_file(in.install / "update.log").find("Entfällt mit der neuen Version: bin/lib-1.dll"),
              std::string::npos);
}

// 1.6's kolbrin.exe ends with 1 at once, leaving a child of its own running that ignores a request
// to close: the updater stops the child, undoes the update, byte for byte with the record of 1.5,
// starts 1.5 again, says so, and offers 1.6 no more.
TEST(EndToEndLinux, AReleaseThatDoesNotStartIsUndone) {
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    WebServer server(in.www);
    ASSERT_TRUE(update_release(in, server, "1.4"));
    const test_support::FileTree installed = test_support::installed_tree(in.install);
    const std::string record = read_file(in.install / ".kolbrin-update" / "installed");
    ASSERT_NE(record.find("version 1.5"), std::string::npos) << record;
    // 1.6: a kolbrin.exe that cannot start, and forks a child (a kolbrin.exe too) that stays.
    const fs::path release = in.dir.path() / "release-1.6";
    test_support::write_tree(
        release, {{"kolbrin.exe", "#!/bin/sh\n(trap '' TERM; while :; do sleep 0.1; done) &\nexit 1\n"},
                  {"version.txt", "1.6"}});
    fs::permissions(release / "kolbrin.exe", fs::perms::owner_all);
    ASSERT_EQ(std::system((std::string(KOLBRIN_UPDATE_SIGN_PROGRAM) +
                           " publish --key '" KOLBRIN_TEST_SIGNING_KEY "' --version 1.6 --from '" +
                           release.string() + "' --web-root '" + in.www.string() + "' >/dev/null")
                              .c_str()),
              0);
    std::ofstream(in.record, std::ios::trunc).close();
    test_support::ChildProcess running(in.install / "kolbrin.exe");
    std::this_thread::sleep_for(200ms);
    int status = 0;
    const std::string output = in.run_updater(server.host(), "\n\n\n", status, "", "", "1.5");
    EXPECT_NE(
        output.find("Kolbrin! 1.6 ließ sich nicht starten. Die bisherige Version 1.5 ist wiederhergestellt."),
        std::string::npos)
        << output;
    EXPECT_EQ(test_support::digest(test_support::installed_tree(in.install)),
              test_support::digest(installed));
    EXPECT_EQ(read_file(in.install / ".kolbrin-update" / "installed"), record);
    // The previous Kolbrin runs again: the stand-in 1.5, started with "dontupdate" after the one
    // the test started.
    std::string started;
    for (int i = 0; i < 100 && started != "started\nstarted dontupdate\n"; ++i) {
        std::this_thread::sleep_for(50ms);
        started = read_file(in.record);
    }
    EXPECT_EQ(started, "started\nstarted dontupdate\n");
    const std::string log = read_file(in.install / "update.log");
    EXPECT_NE(log.find("endete"), std::string::npos) << log;
    EXPECT_NE(log.find("mit Status 1: das Update wird zurückgenommen"), std::string::npos) << log;
    EXPECT_NE(log.find("gehört zur Version, die sich nicht starten ließ, und wird zwangsweise beendet"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("läuft bereits"), std::string::npos) << log;
    // The next start offers 1.6 no more.
    const std::string again = in.run_updater(server.host(), "", status, "", "", "1.5");
    EXPECT_NE(again.find("Keine neue Version (3)"), std::string::npos) << again;
    stop_program_at(in.install / "kolbrin.exe");
}

// Every publish writes the signed release statement: 1.5 is installed with it; 1.6, published and
// then pulled with `update-sign release --rollout 0`, is offered to nobody; offered to all again,
// it is installed; and the pulled statement replayed afterwards is refused as older.
TEST(EndToEndLinux, AReleaseStatementPullsAReleaseAndCannotBeReplayed) {
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    WebServer server(in.www);
    ASSERT_TRUE(update_release(in, server, "1.4"));
    EXPECT_NE(read_file(in.install / "update.log")
                  .find("Versionsangabe angenommen: Version \"1.5\", Folgenummer 1"),
              std::string::npos)
        << read_file(in.install / "update.log");
    const auto release = [&](const std::string& options) {
        return std::system((std::string(KOLBRIN_UPDATE_SIGN_PROGRAM) +
                            " release --key '" KOLBRIN_TEST_SIGNING_KEY "' --web-root '" + in.www.string() +
                            "' " + options + " >/dev/null")
                               .c_str());
    };
    ASSERT_TRUE(publish_release(in, "1.6", {{"version.txt", "1.6"}}));
    ASSERT_EQ(release("--rollout 0"), 0);
    const std::string pulled = read_file(in.www / "kb/release");
    int status = 0;
    const std::string not_offered = in.run_updater(server.host(), "", status, "", "", "1.5");
    EXPECT_EQ(status, 0) << not_offered;
    EXPECT_NE(not_offered.find("Keine neue Version (3)"), std::string::npos) << not_offered;
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.5");
    EXPECT_NE(read_file(in.install / "update.log").find("wird zurzeit niemandem angeboten (Anteil 0 %)"),
              std::string::npos)
        << read_file(in.install / "update.log");

    ASSERT_EQ(release("--rollout 100"), 0);
    ASSERT_TRUE(update_release(in, server, "1.5"));
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.6");

    // The pulled statement, served again (a stale copy, or someone holding the release back).
    test_support::write_tree(in.www, {{"kb/release", pulled}});
    const std::string replayed = in.run_updater(server.host(), "\n", status, "", "", "1.5");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(replayed.find("Die Versionsangabe des Servers ist älter als die zuletzt angenommene."),
              std::string::npos)
        << replayed;
    stop_program_at(in.install / "kolbrin.exe");
}

// The updater run by an ordinary user (nobody) over an installation that root owns: the check
// works and says nothing of rights, its log and state in the user's own folder; an offered update
// ends with what the user can do. Over an installation the user owns but with a folder, or a file
// in a sticky folder, that root owns, the update is refused before anything is stopped.
TEST(EndToEndLinux, AnInstallationTheUserMayNotWrite) {
    if (::geteuid() != 0) SKIP_OR_FAIL_IN_CI("needs root, to run the updater as another user");
    Installation in(
        {{.name = "bin/lib.dll", .data = "library 1.5"}, {.name = "data/shared.txt", .data = "1.5"}});
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    WebServer server(in.www);
    const fs::path state = in.dir.path() / "home-state";
    fs::create_directories(state);
    ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    // Every path the user must read (the test's folders are root's, mode 0755).
    const auto as_nobody = [&](const std::string& installed, const std::string& answers, int& status) {
        return in.run_updater(server.host(), answers, status,
                              "XDG_STATE_HOME='" + state.string() +
                                  "' setpriv --reuid=65534 --regid=65534 --clear-groups env",
                              "", installed);
    };
    int status = 0;
    const std::string none = as_nobody("1.5", "", status);
    EXPECT_EQ(status, 0) << none;
    EXPECT_EQ(
        none,
        "Suche nach neuer Version\nKeine neue Version (3)\nKeine neue Version (2)\nKeine neue Version (1)\n");
    EXPECT_FALSE(fs::exists(in.install / ".kolbrin-update"));
    // The state of this installation in a folder of its own, for the user alone.
    fs::path own;
    for (const auto& entry : fs::directory_iterator(state / "kolbrin"))
        if (entry.is_directory()) own = entry.path();
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(own.filename().string().starts_with("install-")) << own;
    const std::string log = read_file(own / "update.log");
    EXPECT_NE(log.find("Keine Schreibrechte in der Installation"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(own / "statement")) << log;
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(state / "kolbrin"), fs::perms::owner_all);
    EXPECT_EQ(mode(own), fs::perms::owner_all);
    for (const char* file : {"update.log", "statement"})
        EXPECT_EQ(mode(own / file), fs::perms::owner_read | fs::perms::owner_write) << file;

    const std::string offered = as_nobody("1.4", "\n\n", status);
    EXPECT_EQ(status, 0) << offered;
    EXPECT_NE(offered.find("Kolbrin! ist in einem Ordner installiert, in den Sie nicht schreiben dürfen (" +
                           in.install.string() +
                           "). Bitte aktualisieren Sie es mit den Rechten seines Besitzers."),
              std::string::npos)
        << offered;
    EXPECT_EQ(offered.find("Lade neue Version"), std::string::npos) << offered;
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.4");

    // The user's own installation, but with something of root's inside.
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::string refusal;
    };
    const Case cases[] = {
        {"a folder root owns",
         [&] {
             test_support::write_tree(in.install, {{"bin/lib.dll", "library 1.4"}});
             ASSERT_EQ(::chown((in.install / "bin").c_str(), 0, 0), 0);
         },
         "Keine Schreibrechte für \"bin\"."},
        {"a file root owns in a sticky folder",
         [&] {
             test_support::write_tree(in.install, {{"data/shared.txt", "1.4"}});
             fs::permissions(in.install / "data", fs::perms::all | fs::perms::sticky_bit);
             ASSERT_EQ(::chown((in.install / "data" / "shared.txt").c_str(), 0, 0), 0);
         },
         "Keine Schreibrechte für \"data/shared.txt\"."},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        fs::remove_all(in.install / "bin", ignored);
        fs::remove_all(in.install / "data", ignored);
        fs::remove_all(in.install / ".kolbrin-update", ignored);
        c.lay_out();
        for (const char* owned : {"", "update.log", "kolbrin.exe", "version.txt", "update.zip", "update"})
            ::chown((in.install / owned).c_str(), 65534, 65534);
        const std::string refused = as_nobody("1.4", "\n\n", status);
        EXPECT_NE(refused.find(c.refusal), std::string::npos) << c.name << ": " << refused;
        EXPECT_EQ(refused.find("Schließe Kolbrin!"), std::string::npos) << c.name << ": " << refused;
        EXPECT_EQ(read_file(in.install / "version.txt"), "1.4") << c.name;
        const std::string why = read_file(in.install / "update.log");
        EXPECT_NE(why.find("Permission denied"), std::string::npos) << c.name << ": " << why;
    }
}

// One user (nobody) runs the updaters of two installations that root owns, each with its own server:
// each keeps its state in a folder of its own, so that A's statement (sequence 4) does not make B's
// (sequence 1) look older, and B's own list of undone versions, which the user cannot write, still
// keeps the undone 1.6 away.
TEST(EndToEndLinux, TwoInstallationsOfOneUserKeepTheirOwnState) {
    if (::geteuid() != 0) SKIP_OR_FAIL_IN_CI("needs root, to run the updater as another user");
    Installation a, b;
    ASSERT_TRUE(a.signed_ok && b.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(std::system((std::string(KOLBRIN_UPDATE_SIGN_PROGRAM) +
                               " release --key '" KOLBRIN_TEST_SIGNING_KEY "' --web-root '" + a.www.string() +
                               "' >/dev/null")
                                  .c_str()),
                  0);
    WebServer server_a(a.www), server_b(b.www);
    const fs::path state = a.dir.path() / "home-state";
    fs::create_directories(state);
    ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    const auto as_nobody = [&](Installation& in, const WebServer& server, const std::string& installed) {
        int status = 0;
        const std::string output = in.run_updater(
            server.host(), "", status,
            "XDG_STATE_HOME='" + state.string() + "' setpriv --reuid=65534 --regid=65534 --clear-groups env",
            "", installed);
        EXPECT_EQ(status, 0) << output;
        return output;
    };
    const std::string none = "Suche nach neuer Version\nKeine neue Version (3)\nKeine neue Version (2)\n"
                             "Keine neue Version (1)\n";
    EXPECT_EQ(as_nobody(a, server_a, "1.5"), none);
    EXPECT_EQ(as_nobody(b, server_b, "1.5"), none) << "B's sequence 1 taken as older than A's 4";
    std::map<std::string, std::string> kept; // the folder's name -> its statement
    for (const auto& entry : fs::directory_iterator(state / "kolbrin"))
        if (entry.is_directory())
            kept[entry.path().filename().string()] = read_file(entry.path() / "statement");
    ASSERT_EQ(kept.size(), 2u);
    std::vector<std::string> sequences;
    for (const auto& [name, statement] : kept) {
        EXPECT_TRUE(name.starts_with("install-")) << name;
        sequences.push_back(statement.substr(0, statement.find('\n')));
    }
    std::sort(sequences.begin(), sequences.end());
    EXPECT_EQ(sequences, (std::vector<std::string>{"sequence 1", "sequence 4"}));

    // 1.6 published on B's server, but undone in B before (root's list, which nobody cannot write).
    ASSERT_TRUE(publish_release(b, "1.6", {{"version.txt", "1.6"}}));
    test_support::write_tree(b.install, {{".kolbrin-update/undone", "1.6\n"}});
    EXPECT_EQ(as_nobody(b, server_b, "1.5"), none);
    EXPECT_EQ(read_file(b.install / "version.txt"), "1.4");
    std::string b_log;
    for (const auto& entry : fs::directory_iterator(state / "kolbrin"))
        if (entry.is_directory() && fs::exists(entry.path() / "update.log"))
            b_log += read_file(entry.path() / "update.log");
    EXPECT_NE(b_log.find("\"1.6\" ließ sich nicht starten, wurde zurückgenommen"), std::string::npos)
        << b_log;
}

// 1.5 on stable and 1.6 on beta: the stable installation gets 1.5, one switched to beta 1.6; 1.7
// on stable reaches the beta one; switched back to stable at 1.7, beta's 1.8 is not offered to it.
TEST(EndToEndLinux, ABetaInstallationGetsEveryNewerStableReleaseAndLeavingNeverGoesDown) {
    Installation in, beta;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    ASSERT_TRUE(publish_release(in, "1.6", {{"version.txt", "1.6"}}, "--channel beta"));
    WebServer server(in.www);
    ASSERT_TRUE(update_release(in, server, "1.4"));
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.5");

    const auto command = [&](const std::string& argument, int expected_status) {
        int status = 0;
        const std::string output = beta.run_updater(server.host(), "", status, "", "", argument);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected_status)
            << argument << ": " << output;
        return output;
    };
    EXPECT_EQ(command("--channel beta", 0), "Kanal für Updates: beta\n");
    EXPECT_EQ(command("--channel Beta", 2), "Ungültiger Kanalname 'Beta'\n");
    EXPECT_EQ(command("--channel", 0), "Kanal für Updates: beta (vom Benutzer gewählt)\n");
    ASSERT_TRUE(update_release(beta, server, "1.4"));
    EXPECT_EQ(read_file(beta.install / "version.txt"), "1.6");

    ASSERT_TRUE(publish_release(in, "1.7", {{"version.txt", "1.7"}}));
    ASSERT_TRUE(update_release(beta, server, "1.6"));
    EXPECT_EQ(read_file(beta.install / "version.txt"), "1.7");

    EXPECT_EQ(command("--channel stable", 0), "Kanal für Updates: stable\n");
    ASSERT_TRUE(publish_release(in, "1.8", {{"version.txt", "1.8"}}, "--channel beta"));
    int status = 0;
    const std::string left = beta.run_updater(server.host(), "", status, "", "", "1.7");
    EXPECT_EQ(status, 0) << left;
    EXPECT_NE(left.find("Keine neue Version (3)"), std::string::npos) << left;
    EXPECT_EQ(read_file(beta.install / "version.txt"), "1.7");
    const std::string status_text = command("--status", 0);
    EXPECT_NE(status_text.find("Installierte Version: 1.7\nKanal für Updates: stable (vom Benutzer gewählt)\n"
                               "Updates im Hintergrund: aus (Voreinstellung)\nRichtlinien: "
                               "keine\nVersionsangabe (stable): Folgenummer 2, gültig bis "),
              std::string::npos)
        << status_text;
    stop_program_at(in.install / "kolbrin.exe");
    stop_program_at(beta.install / "kolbrin.exe");
}

// update --quiet for a deployment tool: nothing printed or asked; with Kolbrin running it ends
// with 3 and changes nothing, without it installs and starts no Kolbrin (0); a failure ends with 1.
TEST(EndToEndLinux, AQuietRunInstallsOnlyWhereKolbrinDoesNotRun) {
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    WebServer server(in.www);
    int status = 0;
    {
        test_support::ChildProcess running(in.install / "kolbrin.exe");
        std::this_thread::sleep_for(200ms);
        const std::string busy = in.run_updater(server.host(), "", status, "", "", "--quiet 1.4");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << busy;
        EXPECT_EQ(busy, "");
        EXPECT_EQ(read_file(in.install / "version.txt"), "1.4");
        EXPECT_FALSE(running.wait(0ms)) << "Kolbrin was neither asked to close nor stopped";
        stop_program_at(in.install / "kolbrin.exe");
    }
    std::this_thread::sleep_for(200ms);
    fs::remove(in.record);
    const std::string idle = in.run_updater(server.host(), "", status, "", "", "--quiet 1.4");
    EXPECT_EQ(status, 0) << idle;
    EXPECT_EQ(idle, "");
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.5");
    EXPECT_FALSE(fs::exists(in.record)) << "no Kolbrin was started";
    EXPECT_NE(read_file(in.install / "update.log").find("Kolbrin! wird nicht gestartet"), std::string::npos);

    const std::string failed = in.run_updater("127.0.0.1:9", "", status, "", "", "--quiet 1.5");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << failed;
    EXPECT_EQ(failed, "");
}

// Updates in the background: the run prints nothing until 1.5 is prepared, then asks once; after
// Später it stays while Kolbrin runs and ends with it; the next run asks at once without asking
// for the archive again; Jetzt installieren installs 1.5 and starts Kolbrin once.
TEST(EndToEndLinux, ABackgroundRunAsksOnceTheReleaseIsReady) {
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    const fs::path server_log = in.dir.path() / "server.log";
    WebServer server(in.www, false, server_log);
    int status = 0;
    EXPECT_EQ(in.run_updater("127.0.0.1:9", "", status, "", "", "--background on"),
              "Updates im Hintergrund: an\n");
    EXPECT_EQ(status, 0);

    const std::string asked =
        "Neue Version bereit\n" + update::download_size_text(fs::file_size(in.www / "kb/1.5/update.zip")) +
        "\nBestätigen\nKolbrin! 1.5 ist bereit.\nKolbrin! muss zum Installieren geschlossen "
        "werden.\n[Jetzt installieren] / Später / Überspringen: ";
    {
        std::optional<test_support::ChildProcess> running;
        running.emplace(in.install / "kolbrin.exe");
        ASSERT_TRUE(running->started());
        std::this_thread::sleep_for(300ms);
        // Später: the updater stays, without a word more, until that Kolbrin ends.
        const fs::path out = in.dir.path() / "later.txt", ended = in.dir.path() / "ended";
        std::ofstream(in.dir.path() / "answers.txt") << "s\n";
        const std::string command = "(cd '" + in.install.string() +
                                    "' && env -u DISPLAY -u WAYLAND_DISPLAY "
                                    "KOLBRIN_UPDATE_HOST=" +
                                    server.host() + " ./update 1.4 < '" +
                                    (in.dir.path() / "answers.txt").string() + "' > '" + out.string() +
                                    "' 2>&1; echo $? > '" + ended.string() + "') &";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::string log;
        for (int i = 0; i < 300 && log.find("Bleibt im Hintergrund") == std::string::npos; ++i) {
            std::this_thread::sleep_for(100ms);
            log = read_file(in.install / "update.log");
        }
        EXPECT_NE(log.find("Bleibt im Hintergrund, solange Kolbrin! läuft; die nächste Suche in 24 Stunden"),
                  std::string::npos)
            << log;
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(fs::exists(ended)) << "it stays while Kolbrin runs";
        EXPECT_FALSE(running->wait(0ms).has_value()) << "Später stops nothing";
        running.reset(); // Kolbrin ends: so does the updater, within moments
        for (int i = 0; i < 100 && !fs::exists(ended); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(read_file(ended), "0\n");
        EXPECT_EQ(read_file(out), asked + "Schließe Anwendung (2)\nSchließe Anwendung (1)\n");
        EXPECT_EQ(read_file(in.install / "version.txt"), "1.4");
        EXPECT_TRUE(fs::exists(in.install / ".kolbrin-update/kept/1.5.zip"));
    }

    std::ofstream(in.record, std::ios::trunc).close();
    test_support::ChildProcess running(in.install / "kolbrin.exe");
    ASSERT_TRUE(running.started());
    std::this_thread::sleep_for(300ms);
    const std::string output = in.run_updater(server.host(), "\n", status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(output.starts_with(asked +
                                   "Schließe Kolbrin!\nEntpacke neue Version\nStarte Kolbrin!\nUpdate "
                                   "erfolgreich\n"))
        << output;
    EXPECT_EQ(running.wait(10s), closed_on_request);
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.5");
    EXPECT_FALSE(fs::exists(in.install / ".kolbrin-update/kept/1.5.zip"));
    const std::string requests = read_file(server_log);
    std::size_t archives = 0;
    for (std::size_t at = requests.find("GET /kb/1.5/update.zip"); at != std::string::npos;
         at = requests.find("GET /kb/1.5/update.zip", at + 1))
        ++archives;
    EXPECT_EQ(archives, 1u) << requests;
    std::string started;
    for (int i = 0; i < 100 && started.find("dontupdate") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        started = read_file(in.record);
    }
    EXPECT_EQ(started, "started\nstarted dontupdate\n") << "Kolbrin started again once";
    stop_program_at(in.install / "kolbrin.exe");
}

TEST(EndToEndLinux, ThreeReleasesPublishedAndTheFirstUpdatedToTheThirdByDelta) {
    // 1.5 installed by the updater (from the full archive: there is no delta from a 1.4 laid out
    // by hand), then 1.6 and 1.7 published, each with its deltas; 1.5 -> 1.7 takes the delta.
    std::string library(300000, '\0');
    // A simple generator with a fixed start gives the same bytes in each run, and bytes that
    // hardly compress, so the full archive stays large. The top byte is taken because the low bits
    // of such a generator repeat soon. The first step gives 7 * 1103515245 + 12345, cut to 32 bits
    // 3429651764, whose top byte is 204.
    std::uint32_t x = 7;
    for (char& c : library)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    Installation in(
        {{.name = "bin/lib-1.5.dll", .data = library}, {.name = "old.txt", .data = "in 1.5 only"}});
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    const auto publish = [&](const std::string& version, const test_support::FileTree& files) {
        return publish_release(in, version, files);
    };
    const fs::path server_log = in.dir.path() / "server.log";
    WebServer server(in.www, false, server_log);
    const auto update_from = [&](const std::string& installed, const std::string& on_close = "") {
        return update_release(in, server, installed, on_close);
    };
    ASSERT_TRUE(update_from("1.4"));
    std::string rebuilt = library;
    // 1.6 differs from 1.5 in one bit of the library and 1.7 in one more, so the delta from 1.5 to
    // 1.7 has to cover both changes at once.
    rebuilt[1000] ^= 1;
    ASSERT_TRUE(
        publish("1.6", {{"version.txt", "1.6"}, {"bin/lib-1.6.dll", rebuilt}, {"old.txt", "in 1.5 only"}}));
    rebuilt[200000] ^= 1;
    ASSERT_TRUE(publish("1.7", {{"version.txt", "1.7"}, {"bin/lib-1.7.dll", rebuilt}}));
    ASSERT_TRUE(fs::exists(in.www / "kb/1.7/from/1.5.zip"));
    ASSERT_TRUE(fs::exists(in.www / "kb/1.7/from/1.6.zip"));
    // The delta must be smaller than a twentieth of the full archive: with 400,000 bytes for the
    // archive, under 20,000 for the delta.
    EXPECT_LT(fs::file_size(in.www / "kb/1.7/from/1.5.zip") * 20,
              fs::file_size(in.www / "kb/1.7/update.zip"));
    // The first update fetched an update.zip, which would spoil the search below. The server
    // writes in append mode and goes on at the start of the emptied file.
    fs::resize_file(server_log, 0);
    ASSERT_TRUE(update_from("1.5")) << read_file(in.install / "update.log");
    const std::string log = read_file(server_log);
    EXPECT_NE(log.find("\"GET /kb/1.7/from/1.5.zip HTTP/1.1\" 200"), std::string::npos) << log;
    // No full archive was asked for, so the delta was not just fetched but also used.
    EXPECT_EQ(log.find("update.zip"), std::string::npos) << log;
    test_support::FileTree expected = {{"bin/", ""}, {"bin/lib-1.7.dll", rebuilt}, {"version.txt", "1.7"}};
    test_support::FileTree tree = test_support::installed_tree(in.install);
    // These two are not what the delta is about: the program is the same in each release, and the
    // updater is no part of one.
    tree.erase("kolbrin.exe");
    tree.erase("update");
    // Neither the library under its old name nor old.txt is in the expected tree, so this also
    // checks what the delta removes.
    EXPECT_EQ(test_support::digest(tree), test_support::digest(expected));
    EXPECT_NE(read_file(in.install / "update.log").find("Delta von \"1.5\""), std::string::npos);
}

// A program whose code moved from one release to the next: 1.5 installed by the updater, 1.6
// published with both deltas, and 1.5 -> 1.6 takes the one that understands executables alone;
// 1.7's without it on the server, 1.6 -> 1.7 takes today's delta. Each tree exactly its release.
TEST(EndToEndLinux, AnExecutableTakesTheDeltaThatUnderstandsItAndTodaysWhereItIsMissing) {
    Installation in({{.name = "bin/app.exe", .data = test_support::program_image(1)}});
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    const fs::path server_log = in.dir.path() / "server.log";
    WebServer server(in.www, false, server_log);
    ASSERT_TRUE(update_release(in, server, "1.4"));
    const auto release_tree = [](const std::string& version, int program) {
        return test_support::FileTree{
            {"bin/", ""}, {"bin/app.exe", test_support::program_image(program)}, {"version.txt", version}};
    };
    const auto installed = [&] {
        test_support::FileTree tree = test_support::installed_tree(in.install);
        tree.erase("kolbrin.exe");
        tree.erase("update");
        return test_support::digest(tree);
    };
    ASSERT_TRUE(publish_release(in, "1.6", release_tree("1.6", 2)));
    ASSERT_TRUE(fs::exists(in.www / "kb/1.6/from/1.5.zip"));
    ASSERT_TRUE(fs::exists(in.www / "kb/1.6/from/1.5.pe.zip"));
    fs::resize_file(server_log, 0);
    ASSERT_TRUE(update_release(in, server, "1.5")) << read_file(in.install / "update.log");
    std::string log = read_file(server_log);
    EXPECT_NE(log.find("\"GET /kb/1.6/from/1.5.pe.zip HTTP/1.1\" 200"), std::string::npos) << log;
    EXPECT_EQ(log.find("1.5.zip"), std::string::npos) << log;
    EXPECT_EQ(log.find("update.zip"), std::string::npos) << log;
    EXPECT_EQ(installed(), test_support::digest(release_tree("1.6", 2)));

    ASSERT_TRUE(publish_release(in, "1.7", release_tree("1.7", 3)));
    fs::remove(in.www / "kb/1.7/from/1.6.pe.zip");
    fs::resize_file(server_log, 0);
    ASSERT_TRUE(update_release(in, server, "1.6")) << read_file(in.install / "update.log");
    log = read_file(server_log);
    EXPECT_NE(log.find("\"GET /kb/1.7/from/1.6.pe.zip HTTP/1.1\" 404"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /kb/1.7/from/1.6.zip HTTP/1.1\" 200"), std::string::npos) << log;
    EXPECT_EQ(log.find("update.zip"), std::string::npos) << log;
    EXPECT_EQ(installed(), test_support::digest(release_tree("1.7", 3)));
    EXPECT_NE(read_file(in.install / "update.log")
                  .find("Delta für Programmdateien nicht verwendbar, es folgt das Delta"),
              std::string::npos);
}

// 1.4 installed by the updater (so that deltas start from it), 1.5 and 1.6 published with notes:
// the offer of 1.6 shows both, newest first, and the size of the delta from 1.4; Überspringen
// keeps it away; 1.7 is offered again; 1.8, important, cannot be skipped; and 1.8's notes changed on
// the server are not shown, the update installing all the same.
TEST(EndToEndLinux, TheOfferShowsSignedNotesAndAVersionCanBeSkipped) {
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    fs::remove_all(in.www);
    ASSERT_TRUE(publish_release(in, "1.4", {{"version.txt", "1.4"}}));
    WebServer server(in.www);
    ASSERT_TRUE(update_release(in, server, "1.3"));
    const auto notes = [&](const std::string& version, const std::string& text) {
        const fs::path file = in.dir.path() / ("notes-" + version + ".txt");
        std::ofstream(file) << text;
        return "--notes '" + file.string() + "'";
    };
    ASSERT_TRUE(publish_release(in, "1.5", {{"version.txt", "1.5"}},
                                notes("1.5", "Neue Vorlagen.\n- Druckt wieder\n")));
    ASSERT_TRUE(
        publish_release(in, "1.6", {{"version.txt", "1.6"}}, notes("1.6", "Schneller beim Start.\n")));
    ASSERT_TRUE(fs::exists(in.www / "kb/1.6/from/1.4.zip"));
    const auto run = [&](const std::string& answers) {
        test_support::ChildProcess running(in.install / "kolbrin.exe");
        std::this_thread::sleep_for(200ms);
        int status = 0;
        const std::string output = in.run_updater(server.host(), answers, status);
        EXPECT_EQ(status, 0) << output;
        stop_program_at(in.install / "kolbrin.exe");
        return output;
    };
    const std::string asked = "Bestätigen\nIhre Version: 1.4\nAktuelle Version: ";
    std::string output = run("ü\n");
    EXPECT_EQ(output, "Suche nach neuer Version\n  Neu in Version 1.6:\n  Schneller beim Start.\n\n"
                      "  Neu in Version 1.5:\n  Neue Vorlagen.\n  • Druckt wieder\n" +
                          update::download_size_text(fs::file_size(in.www / "kb/1.6/from/1.4.zip")) + "\n" +
                          asked +
                          "1.6\nUpdaten?\n[OK] / Abbrechen / Überspringen: Schließe Anwendung (2)\n"
                          "Schließe Anwendung (1)\n");
    EXPECT_EQ(read_file(in.install / ".kolbrin-update/skipped"), "1.6\n");
    output = run("");
    EXPECT_NE(output.find("Keine neue Version (3)"), std::string::npos) << output;
    EXPECT_NE(read_file(in.install / "update.log").find("Version 1.6 übersprungen"), std::string::npos);

    ASSERT_TRUE(publish_release(in, "1.7", {{"version.txt", "1.7"}}, notes("1.7", "Ein Fehler weniger.\n")));
    output = run("Abbrechen\n");
    EXPECT_NE(output.find("  Neu in Version 1.7:\n  Ein Fehler weniger.\n\n  Neu in Version 1.6:"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(asked + "1.7\nUpdaten?\n[OK] / Abbrechen / Überspringen: "), std::string::npos)
        << output;

    ASSERT_TRUE(publish_release(in, "1.8", {{"version.txt", "1.8"}},
                                notes("1.8", "Eine Lücke geschlossen.\n") + " --important"));
    output = run("ü\n");
    EXPECT_NE(output.find(asked + "1.8\nUpdaten?\n[OK] / Abbrechen: Schließe"), std::string::npos) << output;
    EXPECT_EQ(read_file(in.install / ".kolbrin-update/skipped"), "1.6\n")
        << "an important version is not skipped";

    std::string changed = read_file(in.www / "kb/1.8/notes");
    changed.replace(changed.find("Eine Lücke"), 4, "Keine");
    std::ofstream(in.www / "kb/1.8/notes", std::ios::binary | std::ios::trunc) << changed;
    output = run("\n\n");
    EXPECT_EQ(output.find("Neu in Version"), std::string::npos) << output;
    EXPECT_NE(output.find("Update erfolgreich"), std::string::npos) << output;
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.8");
    EXPECT_NE(read_file(in.install / "update.log").find("Neuigkeiten zu Version \"1.8\" nicht angezeigt"),
              std::string::npos);
}

// The lines of a run that fails after the stop; the updater reads one line for its message box.
const std::string failed_after_the_stop =
    "{ASKED}Lade neue Version\nBestätigen\nKolbrin! muss geschlossen werden\nOK?\n"
    "[OK] / Abbrechen: Schließe Kolbrin!\nEntpacke neue Version\nunbekannter Fehler\n"
    "Schließe Anwendung (2)\nSchließe Anwendung (1)\n";

// Waits until the stand-in main program has recorded `line`.
std::string wait_for_record(const fs::path& record, const std::string& line) {
    // Returns what the record holds even when the line did not come within five seconds, so the
    // caller's comparison fails and shows what was there instead.
    std::string started;
    for (int i = 0; i < 100 && started.find(line) == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        started = read_file(record);
    }
    return started;
}

TEST(EndToEndLinux, AnUnreplaceableFileUndoesTheInstallation) {
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    // Immutable: not even root may rename it, so the commit fails after Kolbrin was stopped.
    const std::string version = (in.install / "version.txt").string();
    if (std::system(("chattr +i '" + version + "' 2>/dev/null").c_str()) != 0)
        SKIP_OR_FAIL_IN_CI("chattr +i is not possible here (not root, or the file system has no such flag)");
    struct Undo {
        std::string path;
        ~Undo() { std::system(("chattr -i '" + path + "'").c_str()); }
    } undo{version};
    WebServer server(in.www);
    test_support::ChildProcess running(in.install / "kolbrin.exe");
    ASSERT_TRUE(running.started());
    std::this_thread::sleep_for(300ms);
    const test_support::FileTree before = test_support::installed_tree(in.install);

    int status = 0;
    const std::string output = in.run_updater(server.host(), "\nok\n\n", status);
    EXPECT_EQ(output, in.expected(failed_after_the_stop));
    EXPECT_EQ(running.wait(10s), closed_on_request) << "the running main program was not stopped";
    EXPECT_EQ(test_support::digest(test_support::installed_tree(in.install)), test_support::digest(before));
    EXPECT_EQ(wait_for_record(in.record, "dontupdate"), "started\nstarted dontupdate\n")
        << "the restored Kolbrin was not started again";
    stop_program_at(in.install / "kolbrin.exe");
}

TEST(EndToEndLinux, AFullDiskIsFoundBeforeAnythingIsStopped) {
    // The installation on a tmpfs with half a megabyte to spare; the release unpacks to 8 MiB more.
    std::string mounted;
    Installation in({{.name = "data/big.bin", .data = std::string(8 << 20, 'k')}}, [&](const fs::path& dir) {
        const std::uintmax_t needed = fs::file_size(KOLBRIN_UPDATE_PROGRAM) +
                                      fs::file_size(test_support::sleeper_program()) + (512 << 10);
        const std::string mount = "mount -t tmpfs -o size=" + std::to_string(needed / 1024) + "k tmpfs '" +
                                  dir.string() + "' 2>/dev/null";
        if (std::system(mount.c_str()) == 0) mounted = dir.string();
    });
    struct Unmount {
        std::string& path;
        ~Unmount() {
            if (!path.empty()) std::system(("umount '" + path + "'").c_str());
        }
    } unmount{mounted};
    if (mounted.empty()) SKIP_OR_FAIL_IN_CI("cannot mount a tmpfs here (not root)");
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    WebServer server(in.www);
    test_support::ChildProcess running(in.install / "kolbrin.exe");
    ASSERT_TRUE(running.started());
    const test_support::FileTree before = test_support::installed_tree(in.install);

    int status = 0;
    const std::string output = in.run_updater(server.host(), "\n\n", status);
    EXPECT_EQ(output, in.expected("{ASKED}Lade neue Version\nunbekannter Fehler\n"
                                  "Schließe Anwendung (2)\nSchließe Anwendung (1)\n"));
    EXPECT_EQ(running.wait(0ms), std::nullopt) << "the main program was stopped";
    EXPECT_EQ(test_support::digest(test_support::installed_tree(in.install)), test_support::digest(before));
}

TEST(EndToEndLinux, AnErrorWaitsForALineAndEndsWithStatusOne) {
    Installation in;
    // Whether publishing worked is not asserted in this test, since no server is asked for the
    // release.
    int status = 0;
    std::uint16_t port;
    {
        net::Listener probe;
        port = probe.port();
    }
    // Nothing listens on the port any more and the answers are empty, so the prompt at the end
    // meets the end of input and must not wait for ever.
    const std::string output = in.run_updater("127.0.0.1:" + std::to_string(port), "", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(output, "Suche nach neuer Version\nupdate\nSocket-Fehler # 10061Verbindung abgelehnt.\n\n"
                      "Weiter mit der Eingabetaste\n");
}

// tls_relay.py on a free port (set in `front`) in front of the server on `upstream`, ending TLS
// with `pair` (its files in the installation's test folder), with the relay's `options`; once it
// listens, null where it could not be started.
std::unique_ptr<test_support::ChildServer> start_tls_relay(const Installation& in,
                                                           const test_support::KeyAndCertificate& pair,
                                                           const std::string& upstream,
                                                           const std::string& options, std::uint16_t& front) {
    std::ofstream(in.dir.path() / "server.crt") << pair.certificate;
    std::ofstream(in.dir.path() / "server.key") << pair.key;
    front = test_support::free_port();
    std::vector<std::string> argv = {
        "python3", KOLBRIN_SOURCE_DIR "/tests/support/tls_relay.py", std::to_string(front),
        upstream,  (in.dir.path() / "server.crt").string(),          (in.dir.path() / "server.key").string()};
    if (!options.empty()) argv.push_back(options);
    auto relay = std::make_unique<test_support::ChildServer>(argv);
    if (!relay->serves(front)) return nullptr;
    return relay;
}

// The update from an https server (a relay that ends TLS in front of the web server), its
// authority in the system's store of the test's own; one that signs itself is refused before
// anything is asked or stopped.
TEST(EndToEndLinux, OverHttps) {
    const test_support::TlsScene scene("https");
    if (!scene.ready()) SKIP_OR_FAIL_IN_CI(test_support::no_trust_store);
    const test_support::TestAuthority& authority = scene.authority;
    for (const bool trusted_server : {true, false}) {
        Installation in;
        ASSERT_TRUE(in.signed_ok)
            << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
        const fs::path log = in.dir.path() / "requests.log";
        WebServer server(in.www, false, log);
        const auto pair = trusted_server ? authority.issue({"localhost"})
                                         : test_support::TestAuthority::self_signed({"localhost"});
        std::uint16_t front = 0;
        auto relay = start_tls_relay(in, pair, server.host().substr(server.host().find(':') + 1), "", front);
        ASSERT_TRUE(relay);
        const std::string port = std::to_string(front);
        test_support::ChildProcess running(in.install / "kolbrin.exe");
        ASSERT_TRUE(running.started());
        std::this_thread::sleep_for(300ms);
        int status = 0;
        const std::string output = in.run_updater("https://localhost:" + port, "\nok\n", status);
        if (trusted_server) {
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("Update erfolgreich"), std::string::npos) << output;
            EXPECT_EQ(running.wait(10s), closed_on_request) << "the running main program was not stopped";
            EXPECT_EQ(read_file(in.install / "version.txt"), "1.5");
            const std::string requests = read_file(log);
            EXPECT_NE(requests.find("GET /kb/1.5/update.zip"), std::string::npos) << requests;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_EQ(output,
                      "Suche nach neuer Version\nupdate\nDas Zertifikat des Servers localhost ist nicht "
                      "vertrauenswürdig.\nWeiter mit der Eingabetaste\n");
            EXPECT_EQ(running.wait(0ms), std::nullopt) << "the main program was stopped";
            EXPECT_EQ(read_file(in.install / "version.txt"), "1.4");
            EXPECT_EQ(read_file(log), "") << "a request reached the server";
        }
        relay.reset();
        stop_program_at(in.install / "kolbrin.exe");
    }

    // The version document sent until the connection's end (no length) and cut after its first
    // byte by a bare TCP end, no close_notify: refused through the error display, never taken as
    // "1" (which would say "Keine neue Version").
    Installation in;
    test_support::ScriptedServer cutting(
        {{test_support::Step::receive(),
          test_support::Step::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n1"),
          test_support::Step::close()}});
    std::uint16_t front = 0;
    auto relay =
        start_tls_relay(in, authority.issue({"localhost"}), std::to_string(cutting.port()), "bare", front);
    ASSERT_TRUE(relay);
    const std::string port = std::to_string(front);
    test_support::ChildProcess running(in.install / "kolbrin.exe");
    int status = 0;
    const std::string output = in.run_updater("https://localhost:" + port, "\n", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(output,
              "Suche nach neuer Version\nupdate\nDie Verbindung wurde vor dem Ende der Antwort getrennt.\n"
              "Weiter mit der Eingabetaste\n");
    EXPECT_EQ(running.wait(0ms), std::nullopt) << "the main program was stopped";
    relay.reset();
    stop_program_at(in.install / "kolbrin.exe");
}

TEST(EndToEndLinux, HelpNamesTheArgumentAndEndsWithStatusZero) {
    Installation in;
    for (const char* argument : {"--help", "-h"}) {
        int status = 0;
        const std::string output = in.run_updater("127.0.0.1:9", "", status, "", "", argument);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argument << ": " << status;
        EXPECT_EQ(output, std::string(app::usage_text) + "\n") << argument;
        EXPECT_TRUE(output.starts_with("Aufruf: update VERSION (die installierte Version von Kolbrin!)\n"));
        EXPECT_FALSE(fs::exists(in.install / "update.log")) << argument << ": nothing else happened";
    }
}

// An X server of its own for the window tests, with xdotool to answer the dialogs. Xvfb picks a
// free display itself and names it on a pipe (-displayfd), so parallel runs never meet.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int pipe_fds[2];
        // Leaves the name empty, as a failed start does too; the tests assert the name before they
        // go on.
        if (::pipe(pipe_fds) != 0) return;
        const char* argv[] = {"Xvfb",       "-displayfd", "3",   "-screen", "0",
                              "800x600x24", "-nolisten",  "tcp", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // In the child the writing end of the pipe becomes descriptor 3, the number given to
        // -displayfd above. The two have to be changed together.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
        const bool spawned =
            ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        // The parent has closed its writing end by now. If it were still open, the read would
        // never see the end of the pipe when Xvfb dies without naming a display.
        std::string number;
        char c;
        // Blocks until Xvfb has written its number, which also means that it accepts clients. "99"
        // and a line break give the display ":99".
        while (spawned && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipe_fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~VirtualDisplay() { end_child(pid_); }
    const std::string& name() const { return display_; }

    // Runs an X client command on this display; true when it succeeded.
    bool run(const std::string& command) const {
        return std::system(("DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1").c_str()) == 0;
    }
    // Waits for a window titled `title` and presses `key` in it.
    bool answer(const std::string& title, const std::string& key) const {
        // The search waits up to 20 seconds for the window to appear, and ^ and $ keep it from
        // taking a window whose title just contains the words. The focus is set by hand, as no
        // window manager runs on this display. The whole script stands in single quotes, so
        // neither title nor key may contain one.
        return run("sh -c 'w=$(timeout 20 xdotool search --sync --name \"^" + title +
                   "$\" | head -n 1) && xdotool windowfocus --sync $w && sleep 0.3 && xdotool key "
                   "--clearmodifiers " +
                   key + "'");
    }
    bool screenshot(const fs::path& file) const { return run("import -window root '" + file.string() + "'"); }
    // A picture of the window titled `title` alone.
    bool window_shot(const std::string& title, const fs::path& file) const {
        // The first match is taken and there is no waiting here, so the window has to be open
        // already.
        return run("sh -c 'import -window $(xdotool search --name \"^" + title + "$\" | head -n 1) \"" +
                   file.string() + "\"'");
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

bool have(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null").c_str()) == 0;
}

// Every text the status line can show fits the label's room at its font (cut off there otherwise);
// a picture of the widest is in the artifacts.
TEST(EndToEndLinux, EveryStatusTextFitsTheGtkLabel) {
    if (!have("Xvfb") || !have("xdotool") || !have("import"))
        SKIP_OR_FAIL_IN_CI("Xvfb, xdotool or ImageMagick missing (scripts/install-deps.sh brings them)");
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty());
    test_support::TempDir dir;
    const fs::path measured = dir.path() / "widths.txt";
    const std::string program =
        "LSAN_OPTIONS=suppressions=" KOLBRIN_SOURCE_DIR "/tests/lsan.supp " KOLBRIN_STATUS_TEXTS_PROGRAM;
    ASSERT_TRUE(display.run("sh -c '" + program + " > \"" + measured.string() + "\"'"));
    std::istringstream lines(read_file(measured));
    std::string line, widest;
    int widest_width = 0, count = 0;
    while (std::getline(lines, line)) {
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const int width = std::stoi(line.substr(tab + 1));
        EXPECT_LE(width, app::status::label_room) << line.substr(0, tab);
        EXPECT_GT(width, 0) << line.substr(0, tab);
        if (width > widest_width) widest_width = width, widest = line.substr(0, tab);
        ++count;
    }
    EXPECT_EQ(count, static_cast<int>(app::status::all().size()));
    const fs::path artifacts = fs::path(KOLBRIN_ARTIFACTS_DIR);
    fs::create_directories(artifacts);
    ASSERT_TRUE(display.run("sh -c '" + program + " --show \"" + widest +
                            "\" & sleep 1; import -window "
                            "$(xdotool search --name \"^Kolbrin! Update$\" | head -n 1) \"" +
                            (artifacts / "gtk-widest-status.png").string() + "\"; wait'"));
}

TEST(EndToEndLinux, GtkWindowUnderXvfb) {
    if (!have("Xvfb") || !have("xdotool") || !have("import"))
        SKIP_OR_FAIL_IN_CI("Xvfb, xdotool or ImageMagick missing (scripts/install-deps.sh brings them)");
    const fs::path artifacts = fs::path(KOLBRIN_ARTIFACTS_DIR);
    fs::create_directories(artifacts);
    for (const char* answer : {"Return", "Escape"}) {
        SCOPED_TRACE(answer);
        // A new display for each answer, so that no window of the first pass can be found in the
        // second.
        VirtualDisplay display;
        ASSERT_FALSE(display.name().empty());
        Installation in;
        ASSERT_TRUE(in.signed_ok)
            << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
        WebServer server(in.www);
        test_support::ChildProcess running(in.install / "kolbrin.exe");
        const test_support::FileTree before = test_support::installed_tree(in.install);

        // The terminal tests take DISPLAY away; here it names the test's own X server, and the
        // updater opens its window there.
        const std::string command = "cd '" + in.install.string() + "' && DISPLAY=" + display.name() +
                                    " LSAN_OPTIONS=suppressions=" KOLBRIN_SOURCE_DIR "/tests/lsan.supp" +
                                    " KOLBRIN_UPDATE_HOST=" + server.host() + " ./update 1.4";
        // std::system returns when the updater has ended, so it runs in a thread while the test
        // presses the keys. Up to the join only EXPECT may be used: an ASSERT would leave the
        // function with the thread still joinable, which ends the whole test program.
        std::thread updater([&] { EXPECT_EQ(std::system(command.c_str()), 0); });
        const bool ok = std::string(answer) == "Return";
        EXPECT_TRUE(display.answer("Bestätigen", answer));
        if (ok) {
            // Both dialogs have the same title. The pause lets the first one go and the second
            // appear before the picture is taken and the next key is sent.
            std::this_thread::sleep_for(500ms);
            EXPECT_TRUE(display.screenshot(artifacts / "gtk-second-dialog.png"));
            EXPECT_TRUE(display.answer("Bestätigen", "Return"));
            // Long enough for the main window to show the later part of the run in the picture;
            // nothing below depends on what it shows.
            std::this_thread::sleep_for(2500ms);
            EXPECT_TRUE(display.screenshot(artifacts / "gtk-installing.png"));
        }
        // The updater has ended after this, so the files and processes can be looked at without
        // waiting for it.
        updater.join();
        if (ok) {
            EXPECT_EQ(running.wait(10s), closed_on_request);
            EXPECT_EQ(read_file(in.install / "version.txt"), "1.5");
            EXPECT_FALSE(fs::exists(in.install / "update.zip"));
            stop_program_at(in.install / "kolbrin.exe");
        } else {
            EXPECT_EQ(running.wait(0ms), std::nullopt);
            EXPECT_EQ(test_support::digest(test_support::installed_tree(in.install)),
                      test_support::digest(before));
        }
    }
}

// Whether two pictures differ in any pixel (ImageMagick's compare exits with 1 then).
bool pictures_differ(const fs::path& a, const fs::path& b) {
    // compare exits with 0 for equal pictures and with more than 1 on an error such as a missing
    // file. An error therefore counts as no difference, and a picture that could not be taken
    // fails the test instead of passing it.
    const int status = std::system(
        ("compare -metric AE '" + a.string() + "' '" + b.string() + "' null: 2>/dev/null").c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// The question in GTK with notes: the expander "Neuigkeiten anzeigen", opened by its Alt+N,
// shows them (a picture of it in the artifacts), and Esc answers Abbrechen.
TEST(EndToEndLinux, GtkQuestionShowsTheNotesInItsExpander) {
    if (!have("Xvfb") || !have("xdotool") || !have("import") || !have("compare"))
        SKIP_OR_FAIL_IN_CI("Xvfb, xdotool or ImageMagick missing (scripts/install-deps.sh brings them)");
    const fs::path artifacts = fs::path(KOLBRIN_ARTIFACTS_DIR);
    fs::create_directories(artifacts);
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty());
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    const fs::path notes = in.dir.path() / "notes.txt";
    std::ofstream(notes) << "Kolbrin! startet schneller.\n\n- Druckt wieder mehrseitig\n- Neue Vorlagen\n";
    ASSERT_EQ(std::system((std::string(KOLBRIN_UPDATE_SIGN_PROGRAM) +
                           " notes --key '" KOLBRIN_TEST_SIGNING_KEY "' --version 1.5 --web-root '" +
                           in.www.string() + "' --notes '" + notes.string() + "' >/dev/null")
                              .c_str()),
              0);
    WebServer server(in.www);
    const test_support::FileTree before = test_support::installed_tree(in.install);
    const std::string command = "cd '" + in.install.string() + "' && DISPLAY=" + display.name() +
                                " LSAN_OPTIONS=suppressions=" KOLBRIN_SOURCE_DIR "/tests/lsan.supp" +
                                " KOLBRIN_UPDATE_HOST=" + server.host() + " ./update 1.4";
    std::thread updater([&] { EXPECT_EQ(std::system(command.c_str()), 0); });
    const fs::path closed = in.dir.path() / "closed.png", opened = artifacts / "gtk-question-notes.png";
    EXPECT_TRUE(display.answer("Bestätigen", "shift"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(display.window_shot("Bestätigen", closed));
    EXPECT_TRUE(display.answer("Bestätigen", "alt+n"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(display.window_shot("Bestätigen", opened));
    EXPECT_TRUE(pictures_differ(closed, opened)) << "the expander did not open";
    EXPECT_TRUE(display.answer("Bestätigen", "Escape"));
    updater.join();
    EXPECT_EQ(test_support::digest(test_support::installed_tree(in.install)), test_support::digest(before));
    const std::string log = read_file(in.install / "update.log");
    EXPECT_NE(log.find("Neuigkeiten zu Version \"1.5\" angenommen: 1 Abschnitt\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Update abgelehnt"), std::string::npos) << log;
}

// In the background the GTK window shows only with the question about the prepared release
// (pictured, its check box with it); Später keeps the download.
TEST(EndToEndLinux, GtkWindowInTheBackgroundShowsOnlyWithTheQuestion) {
    if (!have("Xvfb") || !have("xdotool") || !have("import"))
        SKIP_OR_FAIL_IN_CI("Xvfb, xdotool or ImageMagick missing (scripts/install-deps.sh brings them)");
    const fs::path artifacts = fs::path(KOLBRIN_ARTIFACTS_DIR);
    fs::create_directories(artifacts);
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty());
    Installation in;
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    fs::create_directories(in.install / ".kolbrin-update");
    std::ofstream(in.install / ".kolbrin-update/background-updates") << "on\n";
    WebServer server(in.www);
    const std::string command = "cd '" + in.install.string() + "' && DISPLAY=" + display.name() +
                                " LSAN_OPTIONS=suppressions=" KOLBRIN_SOURCE_DIR "/tests/lsan.supp" +
                                " KOLBRIN_UPDATE_HOST=" + server.host() + " ./update 1.4";
    std::atomic<bool> ended{false};
    std::thread updater([&] {
        EXPECT_EQ(std::system(command.c_str()), 0);
        ended = true;
    });
    // Until the log says the release is prepared, no window of the updater's is mapped.
    bool shown_early = false, prepared = false;
    for (int i = 0; i < 300 && !prepared && !ended; ++i) {
        const bool visible = display.run("xdotool search --onlyvisible --name '^Kolbrin! Update$'");
        prepared = read_file(in.install / "update.log").find("ist vorbereitet") != std::string::npos;
        shown_early = shown_early || (visible && !prepared);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(prepared);
    EXPECT_FALSE(shown_early);
    EXPECT_TRUE(display.answer("Bestätigen", "shift"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(display.window_shot("Bestätigen", artifacts / "gtk-question-ready.png"));
    EXPECT_TRUE(display.answer("Bestätigen", "Escape"));
    updater.join();
    EXPECT_EQ(read_file(in.install / "version.txt"), "1.4");
    EXPECT_TRUE(fs::exists(in.install / ".kolbrin-update/kept/1.5.zip"));
    const std::string log = read_file(in.install / "update.log");
    EXPECT_NE(log.find("Später: der Download bleibt für den nächsten Start"), std::string::npos) << log;
}

TEST(EndToEndLinux, GtkProgressBarMovesDuringASlowDownload) {
    if (!have("Xvfb") || !have("xdotool") || !have("import") || !have("compare"))
        SKIP_OR_FAIL_IN_CI("Xvfb, xdotool or ImageMagick missing (scripts/install-deps.sh brings them)");
    const fs::path artifacts = fs::path(KOLBRIN_ARTIFACTS_DIR);
    fs::create_directories(artifacts);
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty());
    // 1.5 MiB that does not compress: about two and a half seconds at 64 KiB a tenth of a second.
    std::string noise(1536 * 1024, '\0');
    // Bytes that hardly compress, from a fixed start: zeros would shrink to almost nothing in the
    // archive, and the download would be over before the first picture. 1,572,864 bytes make 24
    // pieces of 64 KiB.
    std::uint32_t state = 12345;
    for (char& c : noise)
        c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    Installation in({{.name = "data/noise.bin", .data = noise, .method = 0}});
    ASSERT_TRUE(in.signed_ok)
        << "no signing key: configure with -DKOLBRIN_TEST_SIGNING_KEY (scripts/test.sh does)";
    // The slow server is what makes the bar observable; the plain one would deliver the file at
    // once.
    WebServer server(in.www, true);
    test_support::ChildProcess running(in.install / "kolbrin.exe");
    const std::string command = "cd '" + in.install.string() + "' && DISPLAY=" + display.name() +
                                " LSAN_OPTIONS=suppressions=" KOLBRIN_SOURCE_DIR "/tests/lsan.supp" +
                                " KOLBRIN_UPDATE_HOST=" + server.host() + " ./update 1.4";
    std::thread updater([&] { EXPECT_EQ(std::system(command.c_str()), 0); });
    EXPECT_TRUE(display.answer("Bestätigen", "Return"));
    // At a piece each tenth of a second the first picture falls after about 8 pieces and the
    // second after about 17, both within the 24 or more of the download.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(display.window_shot("Kolbrin! Update", artifacts / "gtk-downloading-1.png"));
    std::this_thread::sleep_for(900ms);
    EXPECT_TRUE(display.window_shot("Kolbrin! Update", artifacts / "gtk-downloading-2.png"));
    // The status line reads "Lade neue Version" in both: what changed is the bar.
    EXPECT_TRUE(pictures_differ(artifacts / "gtk-downloading-1.png", artifacts / "gtk-downloading-2.png"))
        << "the progress bar did not move";
    // The second dialog opens when the download is complete. The search for its window waits for
    // that, so no further pause is needed.
    EXPECT_TRUE(display.answer("Bestätigen", "Return"));
    updater.join();
    EXPECT_EQ(running.wait(10s), closed_on_request);
    // Having arrived in many pieces, the file must still be whole and in order.
    EXPECT_EQ(read_file(in.install / "data/noise.bin"), noise);
    EXPECT_NE(read_file(in.install / "update.log").find("Update erfolgreich"), std::string::npos);
    stop_program_at(in.install / "kolbrin.exe");
}

} // namespace
} // namespace kolbrin::app
