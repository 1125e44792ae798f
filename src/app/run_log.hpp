// Portable code only: the run's log, update.log in the updater's directory. Each line carries
// the time (UTC); the file keeps its last 256 KiB. It is for the user and the publisher's
// support, so that "unbekannter Fehler" has a cause to look up; a log that cannot be written
// changes nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/log_file.hpp"
#include "install/file_system.hpp"

namespace kolbrin::app {

inline constexpr const char* run_log_name = "update.log";
inline constexpr std::size_t run_log_keep = 256 * 1024;

// Lines may come from several threads (the preparation's).
class RunLog {
public:
    explicit RunLog(const std::string& path);
    void line(const std::string& text);

private:
    std::mutex mutex_;
    base::LogFile file_;
};

// "YYYY-MM-DD hh:mm:ss.mmm" (UTC) of a time in milliseconds since 1970.
std::string utc_timestamp(std::int64_t unix_milliseconds);

// Seconds with two decimals, as the log writes durations: "1.25 s".
std::string seconds_text(std::chrono::steady_clock::duration d);

// A file system that writes every failed operation, with the system's message, to the log and
// passes everything through unchanged; as parallel as the file system it wraps.
class LoggedFileSystem : public install::FileSystemWrapper {
public:
    LoggedFileSystem(install::FileSystem& target, RunLog& log) : FileSystemWrapper(target), log_(log) {}

    std::string read_file(const std::string& path) override;
    void create_directory(const std::string& path) override;
    std::unique_ptr<install::WritableFile> create_file(const std::string& path, bool executable,
                                                       const std::string& permissions_of) override;
    void rename(const std::string& from, const std::string& to) override;
    void remove_file(const std::string& path) override;
    void remove_directory(const std::string& path) override;
    void hide(const std::string& path) override;
    void sync_all(const std::string& path) override;

private:
    RunLog& log_;
};

} // namespace kolbrin::app
