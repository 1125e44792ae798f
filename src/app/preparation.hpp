// Portable code only: the preparation of an update while the main program still runs: the delta
// or the full archive downloaded into memory, its signature checked, and decoded into the staging
// area.
#pragma once

#include <cstdint>
#include <string>

#include "app/check.hpp"
#include "app/run_context.hpp"
#include "app/session.hpp"

namespace kolbrin::app {

struct Prepared {
    enum class How {
        ready,        // staged: the commit may follow
        needs_rights, // a right is missing that an instance with administrator rights has
        failed,       // the user was told
        cancelled,    // the window was closed
    } how = How::failed;
    // The installed release's version, by its record, else the installed version the run goes by:
    // the one an undo brings back.
    std::string replaced_version;
    // The bytes downloaded (or taken from the kept download) for what was prepared.
    std::uint64_t downloaded = 0;
};

class KeptDownload;

// A build that checks signatures first asks for the delta from `installed`; any failure of it but
// a cancel leads to the full archive, once, with the cause in the log and no message. The full
// archive that could not be installed counts as a failed download: the main program is never
// stopped for it. Anything staged is discarded where it is not ready.
// With `kept` (a run in the background), the download kept there is taken first, and what is
// downloaded fresh is kept once it is prepared; a kept one that does not verify is deleted and
// downloaded anew.
Prepared prepare_update(RunContext& run, Session& session, const Offer& offer, const std::string& installed,
                        KeptDownload* kept = nullptr);

} // namespace kolbrin::app
