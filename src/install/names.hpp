// Portable code only: every name the updater owns in an installation and in the user's folders, in
// one place (as leveldb's filename.h keeps a database's). The updater's own names live in one
// folder of the installation that no archive entry may name (zip::updater_folder_name); beside it
// in the installation's folder only the log, a leftover archive and the probe of a folder's rights.
//   update.log                         the run's log (app/run_log.hpp)
//   update.zip                         an archive an old updater left, removed after an update
//   .kolbrin-update-probe              made and removed again where a folder's rights are probed
//   .kolbrin-update/lock               held by the running updater, never removed
//   .kolbrin-update/stopping           the main program is being stopped; cleared once it runs again
//   .kolbrin-update/watching           the new release's main program is watched until then
//   .kolbrin-update/rights-watch       an undo with administrator rights may act until then
//                                      (written by the instance with them, app/rights_watch.hpp)
//   .kolbrin-update/undone             the versions whose release did not start, one a line
//   .kolbrin-update/skipped            the versions the user chose to skip, one a line
//   .kolbrin-update/statement          the release statement accepted last: its sequence, its SHA-256
//   .kolbrin-update/statement-C        the same of channel C's statement (app/check.hpp)
//   .kolbrin-update/expires, expires-C the expiry of the statement accepted last, for update --status
//   .kolbrin-update/channel            the channel the user chose for this installation
//   .kolbrin-update/identifier         this installation's rollout identifier
//   .kolbrin-update/background-updates "on" or "off": whether updates are prepared in the background
//   .kolbrin-update/background         held by a background run for as long as it stays
//   .kolbrin-update/kept/NAME          the download a background run keeps until it is installed
//                                      (app/kept_download.hpp), at most one
//   .kolbrin-update/installed          the record of the installed release (record.hpp)
//   .kolbrin-update/NAME.new           a kept file being replaced (kept_files.hpp)
//   .kolbrin-update/txn/new/K          staged file K
//   .kolbrin-update/txn/old/K          the file staged file K replaced, while the commit runs
//   .kolbrin-update/txn/journal.new    the journal, written by the preparation
//   .kolbrin-update/txn/journal        the journal in place: a commit may be under way
//   .kolbrin-update/txn/committed      the commit point: every file is in place
//   .kolbrin-update/txn/record.new     the record rewritten during the commit (files kept in use)
//   .kolbrin-update/txn/folder-I       folder I renamed in case only, between its two names
//   .kolbrin-update/txn-set-aside      the latest staging area whose journal could not be trusted
// The user's folder for the updater (app::Settings::user_shared_directory) holds `undone` for every
// installation and one folder for each installation's state (app::user_state_name), which holds
// `undone`, `skipped`, `statement`, `statement-C`, `channel`, `background-updates`, `identifier` and
// `update.log` as above. A delta
// archive's first entry is named .kolbrin-update/delta (delta/manifest.hpp), so that no release can install a
// file there.
#pragma once

#include <cstddef>
#include <string>

#include "zip/names.hpp"

namespace kolbrin::install::names {

// In the installation's folder.
inline constexpr const char* work_folder = zip::updater_folder_name.data();
inline constexpr const char* run_log = "update.log";
inline constexpr const char* leftover_archive = "update.zip";
inline constexpr const char* probe = ".kolbrin-update-probe";

// In the updater's own folder, and the kept ones in the user's folder for an installation.
inline constexpr const char* lock = "lock";
inline constexpr const char* stopping = "stopping";
inline constexpr const char* watching = "watching";
inline constexpr const char* rights_watch = "rights-watch";
inline constexpr const char* undone = "undone";
inline constexpr const char* skipped = "skipped";
inline constexpr const char* statement = "statement";
inline constexpr const char* identifier = "identifier";
inline constexpr const char* channel = "channel";
inline constexpr const char* background_choice = "background-updates";
inline constexpr const char* background_stay = "background";
inline constexpr const char* kept_download = "kept";
// The statement accepted last of channel C (stable's is `statement`, which older updaters read).
inline std::string channel_statement(const std::string& channel) {
    return channel == "stable" ? std::string(statement) : std::string(statement) + "-" + channel;
}
inline std::string channel_expiry(const std::string& channel) {
    return channel == "stable" ? std::string("expires") : "expires-" + channel;
}
inline constexpr const char* record = "installed";
inline constexpr const char* replacing_suffix = ".new";
inline constexpr const char* staging_area = "txn";
inline constexpr const char* set_aside = "txn-set-aside";

// In the staging area.
inline constexpr const char* staged_folder = "new";
inline constexpr const char* backup_folder = "old";
inline constexpr const char* journal = "journal";
inline constexpr const char* new_journal = "journal.new";
inline constexpr const char* committed = "committed";
inline constexpr const char* rewritten_record = "record.new";
// Folder I of a journal's renamed in case only, between its two names.
inline std::string recasing(std::size_t i) {
    return "folder-" + std::to_string(i);
}

} // namespace kolbrin::install::names
