// The wait on this installation's Kolbrin: it ends once the program of this installation no
// longer runs, and a Kolbrin of another installation does not count.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "app/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace kolbrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramWatch, WaitsWhileThisInstallationsKolbrinRuns) {
    test_support::TempDir dir;
    const fs::path ours = dir.path() / "ours", other = dir.path() / "other";
    for (const fs::path& folder : {ours, other}) {
        fs::create_directories(folder);
        fs::copy_file(test_support::sleeper_program(), folder / "kolbrin.exe");
    }
    const std::string program = (ours / "kolbrin.exe").string();
    EXPECT_TRUE(sys::wait_while_program_runs(program, 0ms)) << "none runs";

    test_support::ChildProcess elsewhere(other / "kolbrin.exe");
    ASSERT_TRUE(elsewhere.started());
    std::this_thread::sleep_for(300ms); // its image is mapped
    EXPECT_TRUE(sys::wait_while_program_runs(program, 60s)) << "another installation's does not count";

    std::optional<test_support::ChildProcess> kolbrin;
    kolbrin.emplace(ours / "kolbrin.exe");
    ASSERT_TRUE(kolbrin->started());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(sys::wait_while_program_runs(program, 200ms)) << "it runs: the time runs out";
    // Ended meanwhile: the wait returns then, not after its bound (an hour).
    std::thread ender([&] {
        std::this_thread::sleep_for(300ms);
        kolbrin.reset();
    });
    EXPECT_TRUE(sys::wait_while_program_runs(program, std::chrono::hours(1)));
    ender.join();
}

} // namespace
} // namespace kolbrin::app
