// Asking every running instance of the main program to close, and stopping it
// (stop_main_program_win32.cpp, stop_main_program_linux.cpp; the matching rule in image_name.cpp
// is shared).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::process {

// Forcefully terminates every process whose image name matches `image_name` (UTF-8), without
// waiting for them to end. The result is the outcome for the last matching process; false
// when none matched. A process that may not be terminated stays and counts as a failure.
bool stop_main_program(std::string_view image_name);

// Whether a process whose image name matches `image_name` runs (ended ones not yet reaped do not
// count).
bool is_running(std::string_view image_name);

// How long wait_until_stopped waits at most, and how often it looks.
inline constexpr std::chrono::milliseconds stop_wait_limit{5000};
inline constexpr std::chrono::milliseconds stop_wait_step{50};

// Waits until no process whose image name matches runs any more (a terminated process may take
// a moment to end and release its files), at most `limit`. True when none runs.
bool wait_until_stopped(std::string_view image_name, std::chrono::milliseconds limit = stop_wait_limit);

// The running instances of the main program asked to close, as the user would close them, and
// watched until they end: exactly the processes asked, never a later one that got the same id.
// Not thread-safe.
class CloseRequest {
public:
    // Asks every process whose image name matches `image_name` and that the updater may signal:
    // on Windows WM_CLOSE is posted to each top-level window of the process that has no owner,
    // visible ones first (the close box, as the user would press it); elsewhere it gets SIGTERM.
    // A process that cannot be asked is left to the forced stop.
    explicit CloseRequest(std::string_view image_name);
    ~CloseRequest();
    CloseRequest(const CloseRequest&) = delete;
    CloseRequest& operator=(const CloseRequest&) = delete;

    // The ids of the processes asked.
    const std::vector<std::uint32_t>& processes() const { return ids_; }
    // Whether the process asked as `id` has ended; false for one not asked.
    bool has_ended(std::uint32_t id) const;

private:
    std::vector<std::uint32_t> ids_;
    std::vector<std::intptr_t> handles_; // pidfds or process handles, one for each id
};

// The matching rule, on 16-bit code units: the file-name part of `entry` (after the last "\"
// or ":") or, failing that, the whole of `entry` equals `image_name`, with only "a" to "z"
// upper-cased.
bool image_name_matches(std::u16string_view entry, std::u16string_view image_name);

} // namespace kolbrin::process
