// The Windows system's side of the run: the version kolbrin.exe names of itself, and the error
// mode it inherits, under which a crash or a missing library ends it at once.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/system.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;

TEST(SystemWin32, TheMainProgramsVersionIsTheProductVersionOfItsResource) {
    const fs::path dir = test_support::test_binary_dir();
    EXPECT_EQ(sys::program_version(test_support::utf8(dir / "kolbrin_test_sleeper.exe")), "1.4");
    EXPECT_EQ(sys::program_version(test_support::utf8(dir / "kolbrin_test_sleeper_1_6.exe")), "1.6");
    // A program without a version resource, and no file at all.
    EXPECT_EQ(sys::program_version(test_support::utf8(dir / "kolbrin_test_holder.exe")), std::nullopt);
    EXPECT_EQ(sys::program_version(test_support::utf8(dir / "missing.exe")), std::nullopt);
}

// The error mode the stand-in records (it ends at once with 2, as its start file says), started
// by `start`.
unsigned recorded_error_mode(const std::function<void(const test_support::TempDir&)>& start) {
    test_support::TempDir dir;
    fs::copy_file(test_support::sleeper_program(), dir.path() / "kolbrin.exe");
    test_support::write_tree(dir.path(), {{"kolbrin-test-start.txt", "exit\n"}});
    const fs::path record = dir.path() / "started.log";
    ::SetEnvironmentVariableW(L"KOLBRIN_TEST_RECORD", record.wstring().c_str());
    start(dir);
    ::SetEnvironmentVariableW(L"KOLBRIN_TEST_RECORD", nullptr);
    std::string text;
    for (int i = 0; i < 600 && text.find("error mode") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = test_support::read_file(record);
    }
    const std::string note = "\nerror mode ";
    const std::size_t at = text.find(note);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(text.substr(at + note.size())));
}

// Kolbrin, started by the updater, inherits an error mode under which a crash or a library the
// loader misses ends it at once, instead of a box that keeps a release that does not start alive.
// Where the system passes no error mode on to a child at all (Wine 8: a parent's own start of the
// stand-in, under the same mode, shows 0), there is nothing to inherit and nothing to check.
TEST(SystemWin32, KolbrinInheritsAnErrorModeThatEndsACrashAtOnce) {
    constexpr unsigned wanted = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX;
    const unsigned mode = recorded_error_mode([](const test_support::TempDir& dir) {
        auto started = sys::start_main_program(test_support::installation_directory(dir), 0);
        ASSERT_TRUE(started);
        std::optional<ExitStatus> status;
        for (int i = 0; i < 600 && !status; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            status = started->ended();
        }
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), "Status 2");
    });
    if ((mode & wanted) == wanted) return;
    const UINT own = ::SetErrorMode(wanted);
    const unsigned control = recorded_error_mode([](const test_support::TempDir& dir) {
        test_support::ChildProcess child(dir.path() / "kolbrin.exe");
        EXPECT_EQ(child.wait(std::chrono::seconds(30)), 2);
    });
    ::SetErrorMode(own);
    if ((control & wanted) != wanted)
        GTEST_SKIP() << "this system passes no error mode on to a child (mode " << control << " under "
                     << wanted << ")";
    ADD_FAILURE() << "Kolbrin inherited the error mode " << mode;
}

} // namespace
} // namespace kolbrin::app
