// Portable code only: what every step of the update run works with (the front end and its pacing,
// the system's services, the settings, the log, the files, the HTTP client, the main program),
// and the small helpers they share: the cause of a failure for the log, and an exchange's window
// side.
#pragma once

#include <string>

#include "app/frontend.hpp"
#include "app/main_program.hpp"
#include "app/pacing.hpp"
#include "app/run_log.hpp"
#include "app/services.hpp"
#include "app/settings.hpp"
#include "base/failure.hpp"
#include "net/http_client.hpp"
#include "update/update_server.hpp"

namespace kolbrin::app {

struct RunContext {
    Frontend& frontend;
    Pacing& pacing;
    System& system;
    const Settings& settings;
    RunLog& log;
    install::FileSystem& files; // the installation's file operations, failures written to the log
    const update::ExchangeLimits& limits;
    net::HttpClient& http;
    MainProgram& main_program;
};

// Line breaks in the dialogs are line feed then carriage return, in that order.
inline constexpr const char* dialog_line_break = "\n\r";

// The failure being handled (called inside a catch block): its kind, and its cause as the log
// gives it, the message and the kind's name.
struct Cause {
    base::FailureKind kind;
    std::string text;    // for the log: the message and the kind's name
    std::string message; // the failure's own message
};
Cause current_cause();

// A step ended because the user closed the window `during` it (logged).
void end_cancelled(RunContext& run, const std::string& during);

// The window's side of an exchange: the window stays alive while it waits (a close of it ends the
// exchange with Cancelled), the progress bar shows the download where asked, and the log gets
// each exchange.
class Transfers : public update::ArchiveSink {
public:
    Transfers(RunContext& run, bool show_progress) : run_(run), show_progress_(show_progress) {}
    void progress(const net::Transfer& t) override;
    void exchanged(const net::ExchangeReport& r) override;
    void resuming(std::uint64_t have, const base::Failure& cause) override;
    void pause(std::chrono::milliseconds duration) override;

private:
    RunContext& run_;
    bool show_progress_;
};

} // namespace kolbrin::app
