// Portable code only: the run's log, update.log in the updater's directory. Each line carries
// the time (UTC); the file keeps its last 256 KiB. It is for the user and the publisher's
// support, so that "unbekannter Fehler" has a cause to look up; a log that cannot be written
// changes nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/wall_clock.hpp"
#include "base/log_file.hpp"
#include "install/file_system.hpp"
#include "install/names.hpp"

namespace kolbrin::app {

inline constexpr const char* run_log_name = install::names::run_log;
inline constexpr std::size_t run_log_keep = 256 * 1024;

// Lines may come from several threads (the preparation's).
class RunLog {
public:
    // `clock`: what each line's time is read from.
    explicit RunLog(const std::string& path, WallClock& clock = system_wall_clock());
    ~RunLog();
    void line(const std::string& text);

    // Whether the file could be opened where it is.
    bool is_open();
    // The log at `path` from here on (a folder of the user's own, where the updater's folder cannot
    // be written, kept for this user alone), the lines of this run that could not be written so far
    // first. False where it cannot be opened there either.
    bool move_to(const std::string& path);

    // A file operation failed with `cause`. A failure that may pass by itself (`transient`) is
    // held back until it is known whether the operation is tried again: an operation that fails
    // the same way again and again is written once, as retried with the count, and its last
    // failure as the failure. Others are written at once.
    void file_failure(const std::string& cause, bool transient);
    // The operation that failed last is about to be tried again.
    void file_retry();
    // A file operation went through.
    void file_success();

private:
    // A transient failure not yet written.
    struct Held {
        std::string cause;
        int failures = 0;
        bool retrying = false; // its last failure is being tried again
    };
    void write(const std::string& text);
    void write_held();

    WallClock& clock_;
    std::mutex mutex_;
    std::unique_ptr<base::LogFile> file_;
    // The lines written while the file is not open, for a move; the first ones of a run are few.
    std::vector<std::string> unwritten_;
    std::optional<Held> held_;
    std::atomic<bool> holding_{false};
};

// "YYYY-MM-DD hh:mm:ss.mmm" (UTC) of a time in milliseconds since 1970.
std::string utc_timestamp(std::int64_t unix_milliseconds);

// Seconds with two decimals, as the log writes durations: "1.25 s".
std::string seconds_text(std::chrono::steady_clock::duration d);

// A file system that writes every failed operation, with the system's message, to the log (a
// retried one once, as RunLog says) and passes everything through unchanged; as parallel as the
// file system it wraps.
class LoggedFileSystem : public install::FileSystemWrapper {
public:
    LoggedFileSystem(install::FileSystem& target, RunLog& log) : FileSystemWrapper(target), log_(log) {}

    std::string read_file(const std::string& path, std::uint64_t limit) override;
    void create_directory(const std::string& path) override;
    std::unique_ptr<install::WritableFile> create_file(const std::string& path, bool executable,
                                                       const std::string& permissions_of) override;
    void rename(const std::string& from, const std::string& to) override;
    void remove_file(const std::string& path) override;
    void remove_directory(const std::string& path) override;
    void hide(const std::string& path) override;
    void probe_new_file(const std::string& folder) override;
    void check_movable(const std::string& path) override;
    void sync_all(const std::string& path) override;
    void pause(std::chrono::milliseconds duration) override;

private:
    RunLog& log_;
};

} // namespace kolbrin::app
