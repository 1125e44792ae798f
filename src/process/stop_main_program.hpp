// Asking every running instance of the main program to close, and stopping it
// (stop_main_program_win32.cpp, stop_main_program_linux.cpp; the matching rule in image_name.cpp
// is shared).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::process {

// Forcefully terminates every process whose image name matches `image_name` (UTF-8), without
// waiting for them to end. The result is the outcome for the last matching process; false
// when none matched. A process that may not be terminated stays and counts as a failure.
bool stop_main_program(std::string_view image_name);

// Whether a process whose image name matches `image_name` runs that the updater may stop (ended
// ones not yet reaped do not count, nor do another user's, which it could not stop anyway).
bool is_running(std::string_view image_name);

// How long wait_until_stopped waits at most, and how often it looks.
inline constexpr std::chrono::milliseconds stop_wait_limit{5000};
inline constexpr std::chrono::milliseconds stop_wait_step{50};

// Waits until no process whose image name matches runs any more that the updater may stop (a
// terminated process may take a moment to end and release its files), at most `limit`. True
// when none runs.
bool wait_until_stopped(std::string_view image_name, std::chrono::milliseconds limit = stop_wait_limit);

// How a request to close reached a running instance of the main program.
enum class Reach {
    asked,      // asked as the user would close it
    no_window,  // it has no window a user could close (Windows): it can only be stopped
    other_user, // it may not be signalled (another user's): it is left alone
};

// One running instance met by a close request.
struct Instance {
    std::optional<std::uint32_t> id; // nullopt: it ended before its id could be read
    Reach reach = Reach::asked;
};

// The running instances of the main program asked to close, as the user would close them, and
// watched until they end: exactly the processes met, never a later one that got the same id.
// Windows: WM_CLOSE is posted to each visible top-level window of the process that has no owner
// (the windows Alt+F4 and the close box reach; a hidden one may be a part of the program the user
// never sees, such as its autosave); elsewhere the process gets SIGTERM.
// Not thread-safe.
class CloseRequest {
public:
    virtual ~CloseRequest() = default;
    // Walks the processes: each one not met before is asked where it can be, and one met before
    // without a window is asked once it has one. Returns the indices into instances() of those
    // met for the first time by this walk.
    virtual std::vector<std::size_t> walk() = 0;
    virtual const std::vector<Instance>& instances() const = 0;
    // Whether the instance at `index` has ended.
    virtual bool has_ended(std::size_t index) = 0;
};

// A request for every process whose image name matches `image_name`; nothing is asked before the
// first walk.
std::unique_ptr<CloseRequest> request_to_close(std::string_view image_name);

// Takes the updater out of reach of whatever ends the main program together with the processes
// it started: on Linux a session and process group of its own (a script that started Kolbrin may
// end its whole group when asked to close). Returns a line for the log where it cannot (Windows:
// a job that kills every process in it when the job is closed), empty otherwise.
std::string leave_main_program_group();

// The matching rule, on 16-bit code units: the file-name part of `entry` (after the last "\"
// or ":") or, failing that, the whole of `entry` equals `image_name`, with only "a" to "z"
// upper-cased.
bool image_name_matches(std::u16string_view entry, std::u16string_view image_name);

} // namespace kolbrin::process
