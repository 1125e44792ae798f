// Portable code only.
#include "app/run_log.hpp"

#include <chrono>
#include <cstdio>
#include <type_traits>

#include "base/civil_date.hpp"
#include "base/text.hpp"

namespace kolbrin::app {

namespace {

// The lines of a run kept for a move of the log, at most.
constexpr std::size_t max_unwritten = 1000;

} // namespace

// The clock is kept by reference and must outlive the log, whose destructor may still write. One
// mutex guards the file, the unwritten lines and the held failure: the public methods take it,
// while write and write_held expect it to be held already and must not lock it again.
RunLog::RunLog(const std::string& path, WallClock& clock)
    : clock_(clock), file_(std::make_unique<base::LogFile>(path, run_log_keep)) {}

bool RunLog::is_open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return file_->is_open();
}

bool RunLog::move_to(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Opened beside the current file, which is replaced only once this one is open; a failed move
    // therefore leaves the log and its unwritten lines as they were.
    auto moved = std::make_unique<base::LogFile>(path, run_log_keep, true);
    if (!moved->is_open()) return false;
    file_ = std::move(moved);
    // These lines were formatted when they arose, so they keep their original times.
    for (const std::string& out : unwritten_)
        file_->append(out);
    unwritten_.clear();
    return true;
}

// A failure still held has no later event to bring it out, so it is written here.
RunLog::~RunLog() {
    const std::lock_guard<std::mutex> lock(mutex_);
    write_held();
}

void RunLog::line(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The held failure happened before this line, so it goes first and the log stays in order.
    write_held();
    write(text);
}

void RunLog::file_failure(const std::string& cause, bool transient) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The same cause after an announced retry only raises the count; the failure then waits again
    // for a retry or an end. Any other failure first brings out the held one.
    if (held_ && held_->retrying && held_->cause == cause) {
        ++held_->failures;
        held_->retrying = false;
        return;
    }
    write_held();
    if (transient) {
        held_ = Held{cause, 1, false};
        holding_ = true;
    } else {
        write("Dateioperation fehlgeschlagen: " + cause);
    }
}

void RunLog::file_retry() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A failure that was written at once leaves nothing held, and its retry goes unrecorded.
    if (held_) held_->retrying = true;
}

void RunLog::file_success() {
    // holding_ mirrors whether held_ has a value and is changed only under the mutex; being
    // atomic, it can be read here without it.
    if (!holding_) return; // the common case costs no lock
    const std::lock_guard<std::mutex> lock(mutex_);
    write_held();
}

void RunLog::write_held() {
    if (!held_) return;
    // The last failure counts as retried only if another attempt followed. Three failures with two
    // retries give 2 and a failure line; one failure, a retry and a success give 1 and no failure
    // line.
    const int retried = held_->retrying ? held_->failures : held_->failures - 1;
    if (retried > 0)
        write("Dateioperation wiederholt (" + std::to_string(retried) + "-mal): " + held_->cause);
    if (!held_->retrying) write("Dateioperation fehlgeschlagen: " + held_->cause);
    held_.reset();
    holding_ = false;
}

void RunLog::write(const std::string& text) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
    std::string out = utc_timestamp(now);
    out += ' ';
    out += base::escape_controls(text); // what a server sent can name neither colours nor titles
    out += '\n';
    if (file_->is_open())
        file_->append(out);
    else if (unwritten_.size() < max_unwritten)
        unwritten_.push_back(std::move(out));
}

std::string utc_timestamp(std::int64_t unix_milliseconds) {
    // Rounds down rather than towards zero, so that the remainders are not negative before 1970.
    // For -1 ms, seconds is -1 and milliseconds 999; days is then -1 and of_day 86399, which gives
    // 23:59:59.999 on 1969-12-31.
    const std::int64_t seconds =
        unix_milliseconds >= 0 ? unix_milliseconds / 1000 : (unix_milliseconds - 999) / 1000;
    const int milliseconds = static_cast<int>(unix_milliseconds - seconds * 1000);
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const int of_day = static_cast<int>(seconds - days * 86400);
    const base::CivilDate date = base::civil_from_days(days);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02d:%02d:%02d.%03d",
                  static_cast<long long>(date.year), date.month, date.day, of_day / 3600, of_day / 60 % 60,
                  of_day % 60, milliseconds);
    return text;
}

namespace {

// Runs a file operation; its outcome goes to the log (a failure with the system's message) and
// the failure is passed on.
template <class Operation> auto logged(RunLog& log, Operation op) -> decltype(op()) {
    try {
        // A void result cannot be stored in a variable, hence two branches. In both, success is
        // reported only after the operation has returned.
        if constexpr (std::is_void_v<decltype(op())>) {
            op();
            log.file_success();
        } else {
            auto result = op();
            log.file_success();
            return result;
        }
    } catch (const install::SystemFailure& f) {
        // Only a system failure can say that it may pass by itself; whatever else is thrown is
        // logged at once as final.
        log.file_failure(f.message(), f.transient());
        throw;
    } catch (const std::exception& e) {
        log.file_failure(e.what(), false);
        throw;
    }
}

} // namespace

std::string seconds_text(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
    return text;
}

std::string LoggedFileSystem::read_file(const std::string& path, std::uint64_t limit) {
    return logged(log_, [&] { return target().read_file(path, limit); });
}

void LoggedFileSystem::create_directory(const std::string& path) {
    logged(log_, [&] { target().create_directory(path); });
}

namespace {

// Carries the logging beyond the creation of a file, since its writes and its close can fail too.
// It owns the wrapped file but only refers to the log, which must outlive it.
class LoggedFile : public install::WritableFile {
public:
    LoggedFile(std::unique_ptr<install::WritableFile> inner, RunLog& log)
        : inner_(std::move(inner)), log_(log) {}
    void write(const char* data, std::size_t size) override {
        logged(log_, [&] { inner_->write(data, size); });
    }
    void close(bool durable) override {
        logged(log_, [&] { inner_->close(durable); });
    }

private:
    std::unique_ptr<install::WritableFile> inner_;
    RunLog& log_;
};

} // namespace

std::unique_ptr<install::WritableFile> LoggedFileSystem::create_file(const std::string& path, bool executable,
                                                                     const std::string& permissions_of) {
    // A failed creation throws out of here, so the wrapper is built only around a file that
    // exists.
    auto file = logged(log_, [&] { return target().create_file(path, executable, permissions_of); });
    return std::make_unique<LoggedFile>(std::move(file), log_);
}

void LoggedFileSystem::rename(const std::string& from, const std::string& to) {
    logged(log_, [&] { target().rename(from, to); });
}

void LoggedFileSystem::remove_file(const std::string& path) {
    logged(log_, [&] { target().remove_file(path); });
}

void LoggedFileSystem::remove_directory(const std::string& path) {
    logged(log_, [&] { target().remove_directory(path); });
}

void LoggedFileSystem::hide(const std::string& path) {
    logged(log_, [&] { target().hide(path); });
}

void LoggedFileSystem::probe_new_file(const std::string& folder) {
    logged(log_, [&] { target().probe_new_file(folder); });
}

void LoggedFileSystem::check_movable(const std::string& path) {
    logged(log_, [&] { target().check_movable(path); });
}

void LoggedFileSystem::sync_all(const std::string& path) {
    logged(log_, [&] { target().sync_all(path); });
}

// Only the transaction pauses, before it tries a failed operation again.
void LoggedFileSystem::pause(std::chrono::milliseconds duration) {
    // Must come before the next attempt: without the mark, a repeat of the same failure would be
    // written as a new one each time instead of being counted.
    log_.file_retry();
    target().pause(duration);
}

} // namespace kolbrin::app
