// Portable code only: the installation's facade: its names, its lock, what an earlier run left,
// the markers another updater reads, and the life of a prepared update (its staging area goes
// with this object unless a commit needs it kept).
#include "install/installation.hpp"

#include <algorithm>
#include <thread>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "delta/manifest.hpp"
#include "install/installation_detail.hpp"

namespace kolbrin::install {

// The delta's manifest lies in the updater's own folder, which no file of a release can name.
static_assert(delta::manifest_entry_name.substr(0, zip::updater_folder_name.size()) ==
                  zip::updater_folder_name &&
              delta::manifest_entry_name[zip::updater_folder_name.size()] == '/');

namespace detail {
namespace {

Journal::Removal journal_removal(std::size_t k, const Removal& r) {
    return {k, r.path, r.size, r.hash};
}

} // namespace

Journal journal_of(const Plan& plan) {
    Journal journal;
    std::size_t k = 0;
    for (; k < plan.files.size(); ++k)
        journal.files.push_back({k, plan.files[k].path, plan.files[k].was});
    for (const Removal& r : plan.cleared)
        journal.cleared.push_back(journal_removal(k++, r));
    journal.removed_folders = plan.removed_folders;
    for (const Recase& r : plan.recased)
        journal.recased.push_back({r.from, r.to});
    journal.directories = plan.directories;
    for (const Removal& r : plan.removals)
        journal.removals.push_back(journal_removal(k++, r));
    journal.record = k;
    journal.emptied = plan.emptied;
    return journal;
}

} // namespace detail

using detail::journal_of;

BaseChanged::BaseChanged(const std::string& path)
    : Failure("Die installierte Datei " + base::quoted(path) + " ist nicht die, auf der das Delta aufbaut",
              base::FailureKind::archive_damaged),
      path_(path) {}

unsigned default_decoding_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, max_decoding_threads);
}

namespace {

std::string with_separator(std::string path) {
    if (path.empty() || path.back() != separator()) path += separator();
    return path;
}

} // namespace

Installation::Installation(const std::string& directory, FileSystem& fs)
    : fs_(fs), target_(with_separator(full_path(directory))), work_(target_ + work_folder_name),
      txn_(work_ + separator() + names::staging_area), kept_(fs, work_),
      threads_(default_decoding_threads()) {}

Installation::~Installation() {
    if (!plan_) return;
    // After a commit, the backups go only once a dropped file written meanwhile is back; where
    // that fails, the staging area stays for the next start.
    try {
        if (committed_ && !returned_) return_changed_removals();
    } catch (...) {
        return;
    }
    remove_staging_area_quietly();
}

std::string Installation::in_txn(const std::string& name) const {
    return txn_ + separator() + name;
}

std::string Installation::destination(std::string_view relative) const {
    return destination_path(target_, relative);
}

std::string Installation::staged(std::size_t k) const {
    return in_txn(names::staged_folder) + separator() + std::to_string(k);
}

std::string Installation::backup(std::size_t k) const {
    return in_txn(names::backup_folder) + separator() + std::to_string(k);
}

std::string Installation::recasing(std::size_t i) const {
    return in_txn(names::recasing(i));
}

void Installation::lock() {
    // An installation reached through a network name without a drive letter is refused as the
    // extraction always refused it, before anything is created there.
    if (has_drive_designators() && !drive_exists(target_))
        throw base::Failure("Das Laufwerk wurde nicht gefunden", base::FailureKind::file_system);
    // The updater's folder must be a folder of the installation itself: a link planted in its
    // name is removed as itself, never followed. (A file there is somebody's: the folder cannot
    // be made, and the run ends.)
    const Status work = fs_.status(work_);
    if (work.kind != Status::Kind::directory) {
        if (work.kind == Status::Kind::link) fs_.remove_file(work_);
        fs_.create_directory(work_);
        fs_.hide(work_);
    }
    lock_ = fs_.lock_file(work_ + separator() + names::lock);
}

Installation::Leftover Installation::leftover() {
    const Status txn = fs_.status(txn_);
    if (txn.kind == Status::Kind::none) return Leftover::none;
    // A link or file in the staging area's name is no staging area; without a journal nothing of
    // the installation was changed (a journal.new alone is a preparation that never committed).
    if (txn.kind != Status::Kind::directory || fs_.status(in_txn(names::journal)).kind == Status::Kind::none)
        return Leftover::stray;
    if (fs_.status(in_txn(names::committed)).kind != Status::Kind::none) return Leftover::finished;
    return read_journal() ? Leftover::unfinished : Leftover::unreadable;
}

void Installation::discard() {
    if (plan_) remove_staging_area();
}

// The folders the removals left empty go first, then the backups with the rest of the staging
// area: where a folder cannot go yet, the journal stays, and the next start tries again.
void Installation::keep_backups() {
    if (!plan_) return;
    if (committed_ && !returned_) return_changed_removals();
    plan_.reset();
}

std::string Installation::recorded_version() {
    Prepared::RecordState state;
    std::string problem;
    const auto record = read_record(state, problem);
    return record ? record->version : std::string();
}

// The record of the installed release; none where there is none, or it does not parse (which
// `state` tells).
std::optional<Record> Installation::read_record(Prepared::RecordState& state, std::string& problem) {
    state = Prepared::RecordState::none;
    if (fs_.status(record_path()).kind == Status::Kind::none) return std::nullopt;
    std::optional<Record> record;
    base::ParseError why;
    try {
        record = parse_record(fs_.read_file(record_path(), max_record_size), &why);
    } catch (const base::Failure& f) {
        why = {0, f.message()};
    }
    state = record ? Prepared::RecordState::read : Prepared::RecordState::unreadable;
    if (!record) problem = why.text();
    return record;
}

std::string Installation::record_path() const {
    return work_ + separator() + record_name;
}

void Installation::clean_up() {
    if (plan_) {
        try {
            if (!returned_) return_changed_removals();
            remove_emptied_folders(journal_of(*plan_));
        } catch (...) {
            plan_.reset(); // the staging area stays for the next start
            return;
        }
    }
    remove_staging_area_quietly();
}

void Installation::mark_stopping() {
    kept_.mark(names::stopping);
}

bool Installation::stopping_marked() {
    return kept_.find(names::stopping, 0).present;
}

// Quiet: the main program runs again, and a record that stays only makes the next start look
// whether it runs. (Also quiet about a test's "crash".)
void Installation::clear_stopping() noexcept {
    try {
        kept_.remove(names::stopping);
    } catch (...) {
    }
}

void Installation::mark_watching(std::chrono::system_clock::time_point until) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count();
    kept_.write(names::watching, std::to_string(ms));
}

void Installation::clear_watching() noexcept {
    try {
        kept_.remove(names::watching);
    } catch (...) {
    }
}

std::optional<std::chrono::system_clock::time_point>
Installation::watching_until(std::chrono::system_clock::time_point now, std::chrono::milliseconds longest) {
    const auto text = kept_.read(names::watching, 32);
    const auto ms = text ? base::parse_decimal(*text, base::LeadingZeros::refused) : std::nullopt;
    if (!ms) return std::nullopt;
    const std::chrono::system_clock::time_point until{std::chrono::milliseconds(*ms)};
    if (until <= now || until > now + longest) return std::nullopt;
    return until;
}

} // namespace kolbrin::install
