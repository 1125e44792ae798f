// Portable code only.
#include "app/run_context.hpp"

#include <algorithm>

namespace kolbrin::app {

using namespace std::chrono_literals;

// Sorts the failure in flight for the log and connects an exchange with the window and the log.
// current_cause rethrows to learn the type, so with no exception in flight the program would end;
// an exception outside std::exception passes through it. The Transfers callbacks that can recur or
// wait call keep_alive, so the window is served during a download and between attempts.
Cause current_cause() {
    const auto with_kind = [](base::FailureKind kind, const std::string& message, const std::string& detail) {
        return Cause{kind,
                     message + (detail.empty() ? "" : " [" + detail + "]") +
                         " (Art: " + base::kind_name(kind) + ")",
                     message};
    };
    try {
        throw;
    } catch (const base::Failure& f) {
        return with_kind(f.kind(), f.message(), f.detail());
    } catch (const std::exception& e) {
        return with_kind(base::FailureKind::other, e.what(), "");
    }
}

void end_cancelled(RunContext& run, const std::string& during) {
    run.log.line("Abgebrochen: das Fenster wurde " + during + " geschlossen");
    run.frontend.end_progress();
}

void Transfers::progress(const net::Transfer& t) {
    // A response of unknown length is passed on with a total of 0.
    if (show_progress_) run_.frontend.set_progress(t.received, t.expected.value_or(0));
    run_.pacing.keep_alive();
}

void Transfers::exchanged(const net::ExchangeReport& r) {
    run_.log.line("GET " + r.target + ": " + r.status_line + ", " + std::to_string(r.body_bytes) +
                  " Bytes, " + std::to_string(r.duration.count()) + " ms" +
                  (r.kept_connection ? ", gehaltene Verbindung" : ", neue Verbindung") +
                  (r.attempts > 1 ? ", im zweiten Versuch" : "") + ", " +
                  (r.proxy ? "über den Proxy " + *r.proxy : std::string("direkt")));
}

void Transfers::resuming(std::uint64_t have, const base::Failure& cause) {
    run_.log.line("Download unterbrochen nach " + std::to_string(have) + " Bytes (" + cause.message() +
                  "), er wird fortgesetzt");
}

// Pumped, and ended by a close of the window as the download is.
void Transfers::pause(std::chrono::milliseconds duration) {
    // Sleeps in slices of at most pump_interval: were that 100 ms, a pause of 250 ms would be 100,
    // 100 and 50.
    for (auto left = duration; left > 0ms; left -= pump_interval) {
        run_.pacing.keep_alive();
        run_.pacing.sleep(std::min(left, pump_interval));
    }
    // Without this last look, a close during the final slice would go unnoticed until the exchange
    // had started again.
    run_.pacing.keep_alive();
}

} // namespace kolbrin::app
