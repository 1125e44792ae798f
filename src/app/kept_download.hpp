// Portable code only: the download a run in the background keeps when the user answers Später, so
// that the next start prepares from it without asking the server for it again. It lies in the
// updater's folder (.kolbrin-update/kept/), one file at a time, named by the version and the kind:
// "V.zip" (the full archive), "V-from-I.delta1" and "V-from-I.delta2" (the delta from I in
// format 1 or 2, delta/manifest.hpp). To the next run it is outside input like any download: read
// bounded by the archive size limit and verified exactly as a fresh one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/run_context.hpp"

namespace kolbrin::app {

class KeptDownload {
public:
    // For the update of the installation in `work_folder` (the updater's folder) to `version` from
    // `installed`.
    KeptDownload(RunContext& run, std::string work_folder, std::string version, std::string installed);

    // The kind of the download kept for this update: 0 the full archive, else the delta's format;
    // nullopt where none is. Anything else in the folder (another version's, another base's, what
    // is no plain file) is deleted first, logged.
    std::optional<unsigned> held();
    // Its bytes, at most `limit`; nullopt (and it is deleted, logged) where it cannot be read.
    std::optional<std::string> take(unsigned format, std::uint64_t limit);
    // A download that verified and was prepared, kept in place of any other where it fits beside
    // the preparation (64 MiB left free). Where it cannot be kept, that is logged and the run goes
    // on: the next start downloads it again.
    void keep(unsigned format, std::span<const char> archive);
    // Every kept download deleted, with `why` in the log where there was one.
    void drop(const std::string& why) { drop_all(run_, work_folder_, why); }
    // The same for whatever the updater's folder `work_folder` keeps, of any version.
    static void drop_all(RunContext& run, const std::string& work_folder, const std::string& why);

    // The names of what is kept in the updater's folder `work_folder`, for update --status.
    static std::vector<std::string> names_in(RunContext& run, const std::string& work_folder);

    // The file's name; empty where a version text holds what a file name must not (nothing is kept
    // then).
    static std::string file_name(const std::string& version, const std::string& installed, unsigned format);

private:
    std::string folder() const;
    void remove(const std::string& name, const std::string& why);

    RunContext& run_;
    std::string work_folder_;
    std::string version_;
    std::string installed_;
};

} // namespace kolbrin::app
