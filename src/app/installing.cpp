// Portable code only.
#include "app/installing.hpp"

#include <algorithm>

#include "app/rights_watch.hpp"
#include "app/status_texts.hpp"

namespace kolbrin::app {

using namespace std::chrono_literals;

// Carries out the second half of an update in three calls: close_for_commit() stops the main
// program, commit_update() moves the prepared files into place, and hand_over_with_rights() leaves
// the start to the first instance. They share the session's installation, whose stopping mark is
// set by the first and cleared by the last. Each one paces itself through run.pacing and logs how
// it went.
CloseOutcome close_for_commit(RunContext& run, Session& session) {
    const auto step = run.pacing.now();
    run.pacing.set_status(status::closing_kolbrin);
    session.installation().mark_stopping();
    CloseOutcome outcome = run.main_program.close_asking_user();
    // A cancel returns before stop(), with the stopping mark and the closing status still set.
    if (outcome.how == CloseOutcome::How::cancel) return outcome;
    run.main_program.stop(false);
    run.pacing.pump();
    run.pacing.wait(1000ms, nullptr);
    run.pacing.set_status(status::unpacking);
    run.main_program.wait_for_exit();
    // Comes after wait_for_exit(), so that it catches instances started while the old ones were
    // ending. It dereferences `closing`, which must therefore be set in every outcome but a
    // cancel.
    run.main_program.stop_late_starts(*outcome.closing);
    run.log.line("Kolbrin! beendet: " + seconds_text(run.pacing.now() - step));
    return outcome;
}

void commit_update(RunContext& run, Session& session) {
    const auto step = run.pacing.now();
    // A failure thrown here leaves the function before anything below runs, so no dropped file is
    // brought back.
    const auto committed = session.installation().commit();
    run.log.line("Installiert: " + seconds_text(run.pacing.now() - step));
    for (const std::string& path : committed.in_use)
        run.log.line("Entfällt mit der neuen Version, bleibt aber, da in Gebrauch: " + path);
    for (const std::string& path : committed.replaced)
        run.log.line("Entfällt mit der neuen Version, bleibt aber, da seit der Vorbereitung ersetzt: " +
                     path);
    const auto pause_start = run.pacing.now();
    session.return_changed_removals();
    // The work since pause_start counts towards the one-second pause: after 300 ms of it 700 ms
    // are waited, after 1400 ms the difference is negative and max() makes it 0.
    run.pacing.pump();
    run.pacing.wait(std::max(0ms, 1000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               run.pacing.now() - pause_start)),
                    nullptr);
}

void hand_over_with_rights(RunContext& run, Session& session, const std::string& version) {
    install::Installation& installation = session.installation();
    installation.keep_backups();
    installation.clear_stopping();
    delete_leftover_archive(run);
    // The mark holds an absolute end in clock seconds, with the sum of both spans cut to whole
    // seconds: spans of 90.5 s together would add 90.
    const RightsWatch mark{
        version,
        run.system.clock.seconds() +
            std::chrono::duration_cast<std::chrono::seconds>(start_watch + rights_watch_grace).count()};
    // A mark that cannot be written does not stop the hand-over, as the new files are already in
    // place.
    try {
        installation.kept().write(rights_watch_name, format_rights_watch(mark));
    } catch (const base::Failure& f) {
        run.log.line("Die Frist für eine Rücknahme kann nicht vermerkt werden: " + f.message());
    }
    run.pacing.set_status(status::succeeded);
    run.log.line("Update erfolgreich; Kolbrin! startet der Updater ohne Administratorrechte");
    run.pacing.pump();
    run.pacing.wait(1000ms, nullptr);
}

void delete_leftover_archive(RunContext& run) {
    // The name is appended without a separator, so updater_directory must end with one.
    const std::string path = run.settings.updater_directory + leftover_archive_name;
    try {
        // Only a plain file is removed; a folder of that name stays.
        if (run.files.status(path).kind == install::Status::Kind::file) run.files.remove_file(path);
    } catch (const base::Failure&) {
    }
}

} // namespace kolbrin::app
