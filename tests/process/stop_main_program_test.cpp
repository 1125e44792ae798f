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
void set_window(const char* mode) {
    ::_putenv_s("KOLBRIN_TEST_WINDOW", mode);
}
#else
constexpr int stopped_status = 128 + 9; // SIGKILL
constexpr int closed_status = 128 + 15; // SIGTERM, taken as it comes
void set_on_close(const char* mode) {
    ::setenv("KOLBRIN_TEST_ON_CLOSE", mode, 1);
}
void set_window(const char*) {} // a request reaches every process on Linux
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

// Each walk meets only the instances it has not met before and asks those it can; the watch
// follows exactly those met. On Windows a request goes only to the windows a user could close: a
// stand-in without a visible window cannot be asked, and a hidden window (the stand-in's
// "autosave", which ends it with status 5 when closed) is never asked.
TEST(CloseRequest, AsksEachInstanceOnceAndWatchesExactlyThoseMet) {
    if (!test_support::windows_can_be_made())
        SKIP_OR_FAIL_IN_CI(
            "no display: the stand-ins have no window to be asked through (the Wine end-to-end "
            "run has one)");
    test_support::TempDir dir;
    auto start = [&](const std::string& folder, const char* on_close, const char* window = "") {
        fs::create_directories(dir.path() / folder);
        fs::copy_file(test_support::sleeper_program(), dir.path() / folder / "kolbrin.exe");
        set_on_close(on_close);
        set_window(window);
        ChildProcess child(dir.path() / folder / "kolbrin.exe");
        set_on_close("");
        set_window("");
        return child;
    };
    ChildProcess closing = start("a", "");
    ChildProcess ignoring = start("b", "ignore");
#ifdef _WIN32
    ChildProcess windowless = start("c", "", "none");
    const std::size_t without_window = 1;
#else
    const std::size_t without_window = 0;
#endif
    ASSERT_TRUE(closing.started() && ignoring.started());
    // Let them appear in the process list, and make their windows (Windows).
    std::this_thread::sleep_for(1500ms);

    const auto request = request_to_close("kolbrin.exe");
    ASSERT_EQ(request->walk().size(), 2 + without_window);
    const auto reached = [&](Reach reach) {
        return static_cast<std::size_t>(std::count_if(request->instances().begin(),
                                                      request->instances().end(),
                                                      [&](const Instance& i) { return i.reach == reach; }));
    };
    EXPECT_EQ(reached(Reach::asked), 2u);
    EXPECT_EQ(reached(Reach::no_window), without_window);
    EXPECT_EQ(closing.wait(10s), closed_status);
    const auto ended = [&] {
        int n = 0;
        for (std::size_t i = 0; i < request->instances().size(); ++i)
            n += request->has_ended(i) ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 100 && ended() < 1; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ended(), 1) << "exactly the stand-in that closes has ended";
    EXPECT_EQ(ignoring.wait(0ms), std::nullopt) << "its hidden window was closed";
    EXPECT_TRUE(request->walk().empty()) << "an instance met before is met again";

    // One started now is met by the next walk, and asked.
    ChildProcess late = start("d", "");
    ASSERT_TRUE(late.started());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(request->walk().size(), 1u);
    EXPECT_EQ(late.wait(10s), closed_status);

    // What ignores the request, or cannot be asked, is left to the forced stop.
    EXPECT_TRUE(is_running("kolbrin.exe"));
    EXPECT_TRUE(stop_main_program("kolbrin.exe"));
    EXPECT_EQ(ignoring.wait(10s), stopped_status);
#ifdef _WIN32
    EXPECT_EQ(windowless.wait(10s), stopped_status);
#endif
    for (int i = 0; i < 100 && ended() < static_cast<int>(request->instances().size()); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ended(), static_cast<int>(request->instances().size()));
    EXPECT_FALSE(is_running("kolbrin.exe"));
}

} // namespace
} // namespace kolbrin::process
