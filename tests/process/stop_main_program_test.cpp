#include "process/stop_main_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "support/child_process.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace kolbrin::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;

#ifdef _WIN32
constexpr int stopped_status = 0; // TerminateProcess(handle, 0)
constexpr int closed_status = 0;  // the stand-in's window closed
void set_on_close(const char* mode) {
    ::_putenv_s("KOLBRIN_TEST_ON_CLOSE", mode);
}
#else
constexpr int stopped_status = 128 + 9; // SIGKILL
constexpr int closed_status = 128 + 15; // SIGTERM, taken as it comes
void set_on_close(const char* mode) {
    ::setenv("KOLBRIN_TEST_ON_CLOSE", mode, 1);
}
#endif

TEST(ImageNameMatches, FileNamePartOrWholeName) {
    struct Case {
        std::u16string entry;
        bool matches;
    };
    const Case cases[] = {
        {u"kolbrin.exe", true},
        {u"KOLBRIN.EXE", true},
        {u"Kolbrin.Exe", true},
        {u"C:\\Kolbrin\\kolbrin.exe", true},
        {u"D:kolbrin.exe", true},
        {u"oldkolbrin.exe", false},
        {u"kolbrin.exe.bak", false},
        {u"kolbrin.ex", false},
        {u"kolbrin.exe\\", false},
        {u"kolbrin.exe ", false},
        {u"C:\\kolbrin.exe\\x.exe", false},
        {u"kolbr\u0131n.exe", false}, // dotless i: only "a" to "z" are folded
    };
    for (const auto& c : cases)
        EXPECT_EQ(image_name_matches(c.entry, u"kolbrin.exe"), c.matches) << fs::path(c.entry).string();
    EXPECT_TRUE(image_name_matches(u"K\u00f6lbrin.exe", u"k\u00f6lbrin.exe"));
    EXPECT_FALSE(image_name_matches(u"K\u00d6LBRIN.EXE", u"k\u00f6lbrin.exe")); // non-ASCII case differs
}

// Helpers started under the given names, each from a folder of its own (so that names differing
// only in case can coexist on Windows).
std::map<std::string, ChildProcess> start_under_names(const fs::path& root,
                                                      const std::vector<std::string>& names) {
    std::map<std::string, ChildProcess> children;
    int n = 0;
    for (const auto& name : names) {
        fs::path folder = root / std::to_string(n++);
        fs::create_directories(folder);
        fs::path program = folder / fs::u8path(name);
        fs::copy_file(test_support::sleeper_program(), program);
        children.emplace(name + "#" + std::to_string(n), ChildProcess(program));
    }
    return children;
}

TEST(StopMainProgram, StopsEveryMatchAndNothingElse) {
    test_support::TempDir dir;
    const std::vector<std::string> names = {"kolbrin.exe",        "kolbrin.exe",       "KOLBRIN.EXE",
                                            "Kolbrin.Exe",        "oldkolbrin.exe",    "kolbrin.exe.bak",
                                            "k\xC3\xB6lbrin.exe", "K\xC3\x96LBRIN.EXE"};
    auto children = start_under_names(dir.path(), names);
    for (auto& [name, child] : children)
        ASSERT_TRUE(child.started()) << name;
    // Let them all appear in the process list before looking.
    std::this_thread::sleep_for(300ms);

    EXPECT_TRUE(stop_main_program("kolbrin.exe"));
    for (auto& [name, child] : children) {
        const bool should_stop = name.rfind("kolbrin.exe#", 0) == 0 || name.rfind("KOLBRIN.EXE#", 0) == 0 ||
                                 name.rfind("Kolbrin.Exe#", 0) == 0;
        if (should_stop) {
            EXPECT_EQ(child.wait(10s), stopped_status) << name;
        } else {
            EXPECT_EQ(child.wait(0ms), std::nullopt) << name << " was stopped";
        }
    }

    // A non-ASCII letter is compared as it is: only the exact spelling is stopped.
    EXPECT_TRUE(stop_main_program("k\xC3\xB6lbrin.exe"));
    for (auto& [name, child] : children) {
        if (name.rfind("k\xC3\xB6lbrin.exe#", 0) == 0) {
            EXPECT_EQ(child.wait(10s), stopped_status) << name;
        }
        if (name.rfind("K\xC3\x96LBRIN.EXE#", 0) == 0 || name.rfind("oldkolbrin", 0) == 0) {
            EXPECT_EQ(child.wait(0ms), std::nullopt) << name << " was stopped";
        }
    }

    // No instance left: nothing to stop.
    EXPECT_FALSE(stop_main_program("kolbrin.exe"));
}

TEST(CloseRequest, AsksEveryMatchAndWatchesExactlyThoseAsked) {
    if (!test_support::windows_can_be_made())
        GTEST_SKIP() << "no display: the stand-ins have no window to be asked through (the Wine end-to-end run has one)";
    test_support::TempDir dir;
    auto start = [&](const std::string& folder, const char* on_close) {
        fs::create_directories(dir.path() / folder);
        fs::copy_file(test_support::sleeper_program(), dir.path() / folder / "kolbrin.exe");
        set_on_close(on_close);
        ChildProcess child(dir.path() / folder / "kolbrin.exe");
        set_on_close("");
        return child;
    };
    ChildProcess closing = start("a", "");
    ChildProcess ignoring = start("b", "ignore");
    ASSERT_TRUE(closing.started() && ignoring.started());
    // Let them appear in the process list, and make their windows (Windows).
    std::this_thread::sleep_for(1500ms);

    CloseRequest request("kolbrin.exe");
    ASSERT_EQ(request.processes().size(), 2u);
    EXPECT_EQ(closing.wait(10s), closed_status);
    const auto ended = [&] {
        return std::count_if(request.processes().begin(), request.processes().end(),
                             [&](std::uint32_t id) { return request.has_ended(id); });
    };
    for (int i = 0; i < 100 && ended() < 1; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ended(), 1) << "exactly the stand-in that closes has ended";
    EXPECT_EQ(ignoring.wait(0ms), std::nullopt);
    EXPECT_FALSE(request.has_ended(12345678)) << "a process never asked";

    // What ignores the request is left to the forced stop.
    EXPECT_TRUE(stop_main_program("kolbrin.exe"));
    EXPECT_EQ(ignoring.wait(10s), stopped_status);
    for (int i = 0; i < 100 && ended() < 2; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ended(), 2);
}

} // namespace
} // namespace kolbrin::process
