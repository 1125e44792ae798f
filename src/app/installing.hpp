// Portable code only: the second half of an update, once the user agreed to close Kolbrin: the
// close, the commit of the prepared files, and, in an instance with administrator rights, the
// hand-over to the first instance, which starts Kolbrin.
#pragma once

#include <string>

#include "app/main_program.hpp"
#include "app/run_context.hpp"
#include "app/session.hpp"

namespace kolbrin::app {

// Kolbrin asked to close (the stop marked first, so that a start after a crash in between starts
// it), waited for, stopped where it did not close and the user consented, and one started again
// meanwhile stopped too. A cancel leaves every instance running: what the outcome carries of them
// is for the caller.
CloseOutcome close_for_commit(RunContext& run, Session& session);

// The prepared files moved into place (only renames: every file was decoded before the stop);
// within the pause before the start, so that it adds nothing to the time Kolbrin is down, the
// dropped files Kolbrin wrote as it closed come back. Throws what the commit throws
// (install::CommitFailure).
void commit_update(RunContext& run, Session& session);

// In an instance with administrator rights after the commit: the first instance starts Kolbrin,
// as the user, and watches it. The backups stay for its undo (they go at the next run with these
// rights), and the time its watch and the user's answer to a prompt may take is marked: only
// within it does an undo with these rights act.
void hand_over_with_rights(RunContext& run, Session& session, const std::string& version);

// A leftover update.zip in the updater's directory goes; a missing one is no error, and one that
// cannot go stays (the log says why).
void delete_leftover_archive(RunContext& run);

} // namespace kolbrin::app
