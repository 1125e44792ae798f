// Portable code only.
#include "install/installation.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "base/numbers.hpp"
#include "base/ordered_tasks.hpp"
#include "base/text.hpp"
#include "delta/frame.hpp"
#include "zip/archive_check.hpp"
#include "zip/entry_decoder.hpp"
#include "zip/names.hpp"

namespace kolbrin::install {
namespace {

// While threads decode, the progress is reported this often.
constexpr std::chrono::milliseconds progress_interval{20};
// While threads decode, the calling thread would only wait: each time they have decoded this
// much more, it has what they wrote so far go to the disk (one sync_all), so that the disk works
// meanwhile and the sync at the end finds little left to do.
constexpr std::uint64_t early_sync_step = 16 << 20;
// How much of a decoded entry is hashed and written at a time: well within a core's own cache.
constexpr std::size_t hash_piece = 256 << 10;
// A rename the system refuses for a moment (a virus scanner reading a new file) is tried again
// this often, this long apart, before the commit gives up.
constexpr int transient_attempts = 20;
constexpr std::chrono::milliseconds transient_pause{100};

// The free space a preparation needs is counted in blocks of this size: each file's contents
// rounded up to whole blocks, and one block more for each file and folder, for the file
// system's own records of it.
constexpr std::uint64_t block_size = 4096;

std::uint64_t in_blocks(std::uint64_t bytes) {
    return (bytes + block_size - 1) / block_size * block_size;
}

// Threads that remove the files of a staging area: each mostly waits for the disk.
constexpr unsigned removing_threads = 8;

// Names of the updater's own in the staging area and beside it.
constexpr const char* journal_name = "journal";
constexpr const char* new_journal_name = "journal.new";
constexpr const char* committed_name = "committed";
constexpr const char* stopping_name = "stopping";
constexpr const char* watching_name = "watching";
constexpr const char* set_aside_name = "txn-set-aside";
constexpr const char* rewritten_record_name = "record.new";

std::string_view name_of(std::string_view relative) {
    return relative.substr(relative.rfind('/') + 1);
}

Journal::Removal journal_removal(std::size_t k, const Removal& r) {
    return {k, r.path, r.size, r.hash};
}

// The journal of a plan: staged file k is the plan's file k; the backups of what is cleared and
// removed come after the files, and the record last.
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

} // namespace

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
      txn_(work_ + separator() + "txn"), kept_(fs, work_), threads_(default_decoding_threads()) {}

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
    return in_txn("new") + separator() + std::to_string(k);
}

std::string Installation::backup(std::size_t k) const {
    return in_txn("old") + separator() + std::to_string(k);
}

std::string Installation::recasing(std::size_t i) const {
    return in_txn("folder-" + std::to_string(i));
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
    lock_ = fs_.lock_file(work_ + separator() + "lock");
}

Installation::Leftover Installation::leftover() {
    const Status txn = fs_.status(txn_);
    if (txn.kind == Status::Kind::none) return Leftover::none;
    // A link or file in the staging area's name is no staging area; without a journal nothing of
    // the installation was changed (a journal.new alone is a preparation that never committed).
    if (txn.kind != Status::Kind::directory || fs_.status(in_txn(journal_name)).kind == Status::Kind::none)
        return Leftover::stray;
    if (fs_.status(in_txn(committed_name)).kind != Status::Kind::none) return Leftover::finished;
    return read_journal() ? Leftover::unfinished : Leftover::unreadable;
}

// The journal, parsed with the rules of archive names and held against the disk: the staging
// area's folders must be folders, not links, and every path's folder must lie in the
// installation, links on the way followed. What the undo does is then confined to the
// installation and the staging area, whoever wrote the journal. nullopt when it does not pass.
std::optional<Journal> Installation::read_journal() {
    std::optional<Journal> journal;
    journal_problem_ = {};
    try {
        journal = parse_journal(fs_.read_file(in_txn(journal_name), max_journal_size), &journal_problem_);
    } catch (const base::Failure& f) {
        journal_problem_ = {0, f.message()};
        return std::nullopt;
    }
    if (!journal) return std::nullopt;
    const auto refuse = [&](const char* reason) -> std::optional<Journal> {
        journal_problem_ = {0, reason};
        return std::nullopt;
    };
    // The backups and staged files must be where the journal says: in folders of the staging area.
    for (const char* folder : {"new", "old"})
        if (fs_.status(in_txn(folder)).kind != Status::Kind::directory)
            return refuse("der Arbeitsbereich ist unvollständig");
    const auto folder_within = [&](const std::string& relative) {
        const std::size_t slash = relative.rfind('/');
        return slash == std::string::npos ||
               fs_.resolves_within(target_, destination(std::string_view(relative).substr(0, slash)));
    };
    constexpr const char* out = "ein Pfad führt aus der Installation hinaus";
    for (const auto& f : journal->files)
        if (!folder_within(f.path) || (!f.was.empty() && !folder_within(f.was))) return refuse(out);
    for (const auto* removals : {&journal->cleared, &journal->removals})
        for (const auto& f : *removals)
            if (!folder_within(f.path)) return refuse(out);
    for (const auto* folders : {&journal->emptied, &journal->directories, &journal->removed_folders})
        for (const auto& folder : *folders)
            if (!folder_within(folder)) return refuse(out);
    for (const auto& r : journal->recased)
        if (!folder_within(r.from) || !folder_within(r.to)) return refuse(out);
    return journal;
}

void Installation::recover() {
    switch (leftover()) {
    case Leftover::none:
        return;
    case Leftover::unfinished:
        undo_unfinished();
        break;
    case Leftover::unreadable:
        discard_unreadable();
        return;
    case Leftover::finished:
        // The commit went through: what its clean-up had not done yet, a dropped file changed as
        // the main program closed brought back first. A folder that cannot go stays, and the
        // staging area goes all the same: it must never block the next update.
        try {
            return_changed_removals();
        } catch (const base::Failure&) {
            try {
                set_aside(); // nothing of the user's goes with a staging area only set aside
            } catch (const base::Failure&) {
            }
            return;
        }
        if (const auto journal = read_journal()) {
            try {
                remove_emptied_folders(*journal);
            } catch (const base::Failure&) {
            }
        }
        break;
    case Leftover::stray:
        break;
    }
    clear_leftovers();
}

// Back to the old version, never forward. The old version is the one that ran when the user
// confirmed, and the one the main program reports, so the next check offers the update again and
// nothing is lost but time. Undoing needs only renames that already succeeded once in the other
// direction, while going forward could meet the very fault that stopped the commit (a file held
// by another program) and leave recovery stuck half-way. The journal goes once the undo has
// reached the disk: what is left is a stray staging area, and the installation is whole.
void Installation::undo_unfinished() {
    const auto journal = read_journal();
    if (!journal)
        throw base::Failure("Das Protokoll eines unterbrochenen Updates ist unlesbar",
                            base::FailureKind::file_system);
    undo(*journal);
    fs_.sync_all(target_);
    fs_.remove_file(in_txn(journal_name));
}

// A journal that cannot be trusted is never acted on. Where the staging area holds no backup, the
// commit (which moves files in order, each one's backup first) had moved nothing yet, and the
// staging area simply goes; otherwise it is set aside, whole, for a person to look at, and the
// installation stays as the interrupted commit left it.
Installation::Discarded Installation::discard_unreadable() {
    read_journal(); // for its reason
    const std::string why = journal_problem_.text();
    const std::string old = in_txn("old");
    const Status st = fs_.status(old);
    if (st.kind != Status::Kind::directory || fs_.list(old).empty()) {
        clear_leftovers();
        return {false, {}, why};
    }
    return {true, set_aside(), why};
}

// Removes the staging area; what cannot be removed is set aside, so that it never blocks the next
// update.
void Installation::clear_leftovers() {
    try {
        remove_staging_area();
    } catch (const base::Failure&) {
        try {
            set_aside();
        } catch (const base::Failure&) {
        }
    }
}

// Only the latest staging area set aside is kept.
std::string Installation::set_aside() {
    const std::string aside = work_ + separator() + set_aside_name;
    try {
        remove_tree(aside);
    } catch (const base::Failure&) {
    }
    fs_.rename(txn_, aside);
    plan_.reset();
    return aside;
}

template <class Operation> void Installation::with_retry(Operation op) {
    for (int attempt = 1;; ++attempt) {
        try {
            op();
            return;
        } catch (const SystemFailure& f) {
            if (!f.transient() || attempt == transient_attempts) throw;
        }
        fs_.pause(transient_pause);
    }
}

// Each change goes back to the state before the commit, whatever step it had reached, in the
// reverse order of the commit, so that undoing twice (after a crash while undoing) does no harm: a
// file moved into place returns to the staging area, then its backup returns, under the name it
// had.
void Installation::undo(const Journal& journal) {
    if (journal.record) {
        const std::size_t k = *journal.record;
        if (!fs_.exists(staged(k)) && fs_.exists(record_path())) fs_.rename(record_path(), staged(k));
        if (fs_.exists(backup(k))) fs_.rename(backup(k), record_path());
    }
    const auto put_back = [&](const std::vector<Journal::Removal>& removals) {
        for (auto f = removals.rbegin(); f != removals.rend(); ++f)
            if (fs_.exists(backup(f->k))) with_retry([&] { fs_.rename(backup(f->k), destination(f->path)); });
    };
    put_back(journal.removals);
    for (auto f = journal.files.rbegin(); f != journal.files.rend(); ++f) {
        const std::string dest = destination(f->path);
        if (!fs_.exists(staged(f->k)) && fs_.exists(dest))
            with_retry([&] { fs_.rename(dest, staged(f->k)); });
        if (fs_.exists(backup(f->k)))
            with_retry([&] { fs_.rename(backup(f->k), f->was.empty() ? dest : destination(f->was)); });
    }
    for (auto d = journal.directories.rbegin(); d != journal.directories.rend(); ++d) {
        const std::string path = destination(*d);
        if (fs_.is_directory(path) && fs_.list(path).empty()) fs_.remove_directory(path);
    }
    for (std::size_t i = journal.recased.size(); i-- > 0;) {
        const Journal::Recase& r = journal.recased[i];
        const Status st = fs_.status(destination(r.to));
        if (fs_.status(recasing(i)).kind == Status::Kind::none) {
            if (st.kind != Status::Kind::directory || st.name != name_of(r.to) || st.name == name_of(r.from))
                continue;
            fs_.rename(destination(r.to), recasing(i));
        }
        fs_.rename(recasing(i), destination(r.from));
    }
    for (auto f = journal.removed_folders.rbegin(); f != journal.removed_folders.rend(); ++f)
        if (!fs_.is_directory(destination(*f))) fs_.create_directory(destination(*f));
    put_back(journal.cleared);
}

// The journal goes first: without it the rest is a stray staging area, whatever remains of it.
// Removing anything else first could leave a journal whose staged files are gone, which an undo
// would then take for files already moved into place.
void Installation::remove_staging_area() {
    plan_.reset();
    committed_ = false;
    const Status txn = fs_.status(txn_);
    if (txn.kind == Status::Kind::none) return;
    if (txn.kind == Status::Kind::directory && fs_.status(in_txn(journal_name)).kind != Status::Kind::none)
        fs_.remove_file(in_txn(journal_name));
    // The staged files and backups, many of them, go on the decoding threads where the file system
    // allows it: where freeing a file's blocks waits for the disk (a file system mounted to discard
    // them at once), the waits overlap.
    if (txn.kind == Status::Kind::directory && fs_.allows_parallel_writes() && threads_ > 1)
        for (const char* folder : {"old", "new"})
            remove_files_in(in_txn(folder));
    remove_tree(txn_);
}

// Removes the plain files directly in `folder` on threads; what stays (a failure, a folder, a
// link) is left to remove_tree.
void Installation::remove_files_in(const std::string& folder) {
    if (fs_.status(folder).kind != Status::Kind::directory) return;
    const std::vector<std::string> names = fs_.list(folder);
    if (names.size() < 64) return; // not worth the threads
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    try {
        // The waits are the disk's, not the processor's: more threads than cores overlap more.
        base::OrderedTasks::run(
            order, removing_threads,
            [&](std::size_t i, unsigned, const base::TaskControl&) {
                const std::string path = folder + separator() + names[i];
                try {
                    if (fs_.status(path).kind == Status::Kind::file) fs_.remove_file(path);
                } catch (const base::Failure&) {
                }
            },
            [] {}, progress_interval);
    } catch (const base::Failure&) {
    }
}

// Removes `path` and, for a folder, everything in it; a link anywhere goes as the link itself,
// never followed and never descended. What cannot be removed (the updater's own old image while
// it runs, on Windows) stays for the next start, the rest goes on; the first failure is thrown
// at the end.
void Installation::remove_tree(const std::string& path) {
    const Status st = fs_.status(path);
    if (st.kind == Status::Kind::none) return;
    if (st.kind != Status::Kind::directory) {
        fs_.remove_file(path);
        return;
    }
    std::optional<base::Failure> first_failure;
    for (const std::string& name : fs_.list(path)) {
        try {
            remove_tree(path + separator() + name);
        } catch (const base::Failure& f) {
            if (!first_failure) first_failure = f;
        }
    }
    if (first_failure) throw *first_failure;
    fs_.remove_directory(path);
}

// Where a failure of the clean-up changes nothing: the next start removes what stays. (Also
// quiet about a test's "crash", which stops every later operation.)
void Installation::remove_staging_area_quietly() noexcept {
    try {
        remove_staging_area();
    } catch (...) {
    }
}

void Installation::discard() {
    if (plan_) remove_staging_area();
}

Installation::Prepared Installation::prepare(const Release& release, const Progress& progress) {
    if (!lock_) throw base::Failure("Die Installation ist nicht gesperrt");
    discard();
    Prepared prepared;
    const std::optional<Record> installed = read_record(prepared.record, prepared.record_problem);
    if (installed) prepared.record_version = installed->version;
    prepared.dropped_listed = release.lists_dropped;
    plan_ = plan_installation(release, target_, fs_, installed ? &*installed : nullptr);
    for (const Removal& r : plan_->removals)
        prepared.removed.push_back(r.path);
    for (const Removal& r : plan_->cleared)
        prepared.cleared.push_back(r.path);
    prepared.kept = plan_->changed;
    prepared.kept.insert(prepared.kept.end(), plan_->unreachable.begin(), plan_->unreachable.end());

    // The record of the release: its files, those kept as installed among them.
    record_ = Record{release.version, {}, {}};
    for (const PlannedFile& f : plan_->files) {
        const Release::Entry& e = release.entries[f.entry];
        record_.files.push_back({f.path, e.size, e.executable, e.hash.value_or(base::Sha256Digest{})});
    }
    for (const std::size_t i : plan_->kept) {
        const Release::Entry& e = release.entries[i];
        record_.files.push_back({e.name, e.size, e.executable, *e.hash});
    }
    // Room for the staged files, the journal, the record and the file system's records of them,
    // so that no commit fails for space once the main program is stopped.
    const Journal planned = journal_of(*plan_);
    const std::string journal = format_journal(planned);
    const std::size_t record_size = format_record(record_).size(); // the digests' length is fixed
    std::uint64_t needed = in_blocks(journal.size()) + in_blocks(record_size) +
                           block_size * (plan_->files.size() + plan_->directories.size() + 5);
    for (const PlannedFile& f : plan_->files)
        needed += in_blocks(release.entries[f.entry].size);
    if (needed > fs_.free_space(target_))
        throw base::Failure("Nicht genügend freier Speicherplatz für das Update",
                            base::FailureKind::file_system);

    check_rights();

    // Every installed file the release builds on is as it expects, before anything is decoded.
    const std::vector<std::uint64_t> base_sizes = check_installed(release, progress);
    std::uint64_t checked = 0;
    for (const std::size_t i : plan_->kept)
        checked += release.entries[i].size;
    for (const std::uint64_t size : base_sizes)
        checked += size;
    // Every file made and checked, written into the staging area, the new record and the journal
    // beside them: all of it on the disk before the main program is stopped.
    try {
        fs_.create_directory(txn_);
        fs_.create_directory(in_txn("new"));
        fs_.create_directory(in_txn("old"));
        const std::vector<base::Sha256Digest> digests = stage(release, base_sizes, checked, progress);
        for (std::size_t k = 0; k < plan_->files.size(); ++k)
            record_.files[k].hash = digests[k];
        // One order whatever made the files: a delta's record reads as the full archive's.
        std::sort(record_.files.begin(), record_.files.end(),
                  [](const Record::File& a, const Record::File& b) { return a.path < b.path; });
        write_new_file(staged(*planned.record), format_record(record_));
        write_new_file(in_txn(new_journal_name), journal);
        fs_.sync_all(target_);
    } catch (...) {
        remove_staging_area_quietly();
        throw;
    }
    return prepared;
}

// Every right the commit needs, before the main program is asked to close: each folder that gets a
// new file or folder can take one (the nearest that exists, where the plan makes the folder), and
// each file and folder the commit moves aside (replaced, cleared from the release's way, dropped,
// renamed in case) can be moved by this process. A folder or file this process may not change
// refuses the update with its path relative to the installation (the installation's own folder by
// its full path); other failures leave as they are.
void Installation::check_rights() {
    const std::string root = target_.substr(0, target_.size() - 1);
    const auto refuse_denied = [&root](const std::string& relative, auto&& check) {
        try {
            check();
        } catch (const SystemFailure& f) {
            if (!f.denied()) throw;
            const std::string shown = relative.empty() ? root : relative;
            throw base::Failure("Keine Schreibrechte für \"" + shown + "\".",
                                base::FailureKind::no_write_access);
        }
    };
    const auto parent_of = [](const std::string& relative) {
        const std::size_t slash = relative.rfind('/');
        return slash == std::string::npos ? std::string() : relative.substr(0, slash);
    };
    std::set<std::string> made(plan_->directories.begin(), plan_->directories.end());
    std::set<std::string> folders; // relative; "" the installation itself
    std::vector<std::string> moved;
    for (const PlannedFile& f : plan_->files) { // where one stands there now (a new one passes)
        folders.insert(parent_of(f.path));
        moved.push_back(f.was.empty() ? f.path : f.was);
    }
    for (const std::string& d : plan_->directories)
        folders.insert(parent_of(d));
    for (const Removal& r : plan_->cleared)
        moved.push_back(r.path);
    for (const Removal& r : plan_->removals)
        moved.push_back(r.path);
    for (const std::string& d : plan_->removed_folders)
        moved.push_back(d);
    for (const Recase& r : plan_->recased)
        moved.push_back(r.from);
    for (const std::string& folder : folders)
        if (made.count(folder) == 0)
            refuse_denied(folder, [&] { fs_.probe_new_file(folder.empty() ? root : destination(folder)); });
    for (const std::string& path : moved)
        refuse_denied(path, [&] { fs_.check_movable(destination(path)); });
}

// The installed file at `relative` where the plan's rules would let the commit reach it (a plain
// file under its own name, on the installation's volume, its folders inside the installation);
// empty otherwise.
std::string Installation::reachable_file(const std::string& relative) {
    const std::string path = destination(relative);
    const Status st = fs_.status(path);
    if (st.kind != Status::Kind::file || st.volume != fs_.status(work_).volume ||
        zip::name_key(st.name) != zip::name_key(name_of(relative)) || !fs_.resolves_within(target_, path))
        return {};
    return path;
}

// The files the release keeps as installed and the bases of its patches, each read and hashed,
// on the decoding threads where the file system allows it, the window handled meanwhile: one that
// is not as the release expects throws BaseChanged, the first in the release's order. Returns the
// size of each base, in the order of the plan's files (0 for a file with none).
std::vector<std::uint64_t> Installation::check_installed(const Release& release, const Progress& progress) {
    struct Check {
        std::string path;
        std::optional<std::uint64_t> size; // a kept file's; a base's is what is found
        base::Sha256Digest hash;
    };
    std::vector<Check> checks;
    std::map<std::string, std::size_t> base_check; // base path -> its check
    for (const std::size_t i : plan_->kept)
        checks.push_back({release.entries[i].name, release.entries[i].size, *release.entries[i].hash});
    for (const PlannedFile& f : plan_->files) {
        const Release::Entry& e = release.entries[f.entry];
        if (e.source != Release::Source::frame || e.base_path.empty() || base_check.count(e.base_path) != 0)
            continue;
        base_check[e.base_path] = checks.size();
        checks.push_back({e.base_path, std::nullopt, e.base_hash});
    }
    std::vector<std::uint64_t> found(checks.size());
    std::atomic<std::uint64_t> done{0};
    // The total as far as it is known ahead: a base is counted as large as the file made from it,
    // and the files to make follow.
    std::uint64_t total = 0;
    for (const Check& c : checks)
        total += c.size.value_or(0);
    for (const Release::Entry& e : release.entries)
        if (!e.directory && e.source != Release::Source::installed)
            total += e.size * (e.source == Release::Source::frame && !e.base_path.empty() ? 2 : 1);
    std::vector<std::size_t> order(checks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    base::OrderedTasks::run(
        order, fs_.allows_parallel_writes() ? std::max(1u, threads_) : 0,
        [&](std::size_t t, unsigned, const base::TaskControl& control) {
            const Check& c = checks[t];
            const std::string path = reachable_file(c.path);
            const auto contents = path.empty() ? std::nullopt : fs_.file_contents(path);
            if (!contents || (c.size && contents->size != *c.size) || contents->digest != c.hash)
                throw BaseChanged(c.path);
            found[t] = contents->size;
            done.fetch_add(contents->size, std::memory_order_relaxed);
            control.checkpoint(t);
        },
        [&] {
            if (progress) progress(std::min(done.load(std::memory_order_relaxed), total), total);
        },
        progress_interval);
    std::vector<std::uint64_t> base_sizes(plan_->files.size());
    for (std::size_t k = 0; k < plan_->files.size(); ++k) {
        const Release::Entry& e = release.entries[plan_->files[k].entry];
        if (e.source == Release::Source::frame && !e.base_path.empty())
            base_sizes[k] = found[base_check.at(e.base_path)];
    }
    return base_sizes;
}

// One task per file entry to make, numbered in the release's order, so that a failure is reported
// for the first failing entry whatever the threads did. The largest go first: the threads then end
// close together.
std::vector<base::Sha256Digest> Installation::stage(const Release& release,
                                                    const std::vector<std::uint64_t>& base_sizes,
                                                    std::uint64_t checked, const Progress& progress) {
    // Each file's SHA-256, computed as it is decoded (every byte passes by once anyway), for the
    // record of the release.
    std::vector<base::Sha256Digest> digests(plan_->files.size());
    std::vector<std::size_t> staged_as(release.entries.size(), SIZE_MAX); // k; SIZE_MAX: checked only
    for (std::size_t k = 0; k < plan_->files.size(); ++k)
        staged_as[plan_->files[k].entry] = k;
    std::vector<std::size_t> tasks; // entry indices
    std::uint64_t to_decode = 0;
    for (std::size_t i = 0; i < release.entries.size(); ++i) {
        const Release::Entry& e = release.entries[i];
        if (e.directory || e.source == Release::Source::installed) continue;
        tasks.push_back(i);
        to_decode += e.size;
    }
    std::vector<std::size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return release.entries[tasks[a]].size > release.entries[tasks[b]].size;
    });
    // Where the file system allows it, even a single decoding thread is one of its own: the
    // calling thread then reports and syncs meanwhile.
    const unsigned threads = fs_.allows_parallel_writes() ? std::max(1u, threads_) : 0;
    std::vector<zip::DecoderWorkspace> spaces(std::max(1u, threads)); // each thread's, reused
    std::vector<std::unique_ptr<delta::FrameDecoder>> frame_decoders(std::max(1u, threads));
    std::atomic<std::uint64_t> decoded{0};
    auto decode = [&](std::size_t t, unsigned worker, const base::TaskControl& control) {
        const Release::Entry& e = release.entries[tasks[t]];
        auto count = [&](std::size_t size) {
            decoded.fetch_add(size, std::memory_order_relaxed);
            control.checkpoint(t);
        };
        const std::size_t k = staged_as[tasks[t]];
        if (k == SIZE_MAX) { // an archive entry replaced by a later one of the same name
            zip::decode_entry(
                release.archive, release.layout->entries[e.archive_entry], spaces[worker],
                [&](const char*, std::size_t size) { count(size); }, [] {});
            return;
        }
        const PlannedFile& f = plan_->files[k];
        auto file = fs_.create_file(staged(k), e.executable, destination(f.path));
        base::Sha256 hash;
        // A restart (rare: data only the reference decoder reads) writes the file anew; the
        // progress, which never goes back, is at most ahead by the part decoded twice.
        auto restart = [&] {
            file->close(false);
            file.reset();
            fs_.remove_file(staged(k));
            file = fs_.create_file(staged(k), e.executable, destination(f.path));
            hash = base::Sha256();
        };
        // A frame decoder checks its file's SHA-256 itself (the one the release says ahead); an
        // archive's entries are hashed here.
        const bool hashed_ahead = e.source == Release::Source::frame;
        auto sink = [&](const char* data, std::size_t size) {
            // Hashed and written a piece at a time, so that the write copies what the hash has
            // just brought into the cache rather than reading the whole entry again.
            for (std::size_t done = 0; done < size;) {
                const std::size_t piece = std::min(size - done, hash_piece);
                if (!hashed_ahead) hash.update(data + done, piece);
                file->write(data + done, piece);
                done += piece;
            }
            count(size);
        };
        if (e.source == Release::Source::frame) {
            // The base, read when its frame is decoded and hashed from exactly these bytes: no
            // mapping that another process could cut short under the decoder, and no gap between
            // the check and the use. One base per thread in memory at a time.
            std::string base;
            if (!e.base_path.empty()) {
                const std::string path = reachable_file(e.base_path);
                try {
                    if (path.empty()) throw BaseChanged(e.base_path);
                    base = fs_.read_file(path, base_sizes[k]);
                } catch (const SystemFailure&) {
                    throw BaseChanged(e.base_path);
                }
                if (base.size() != base_sizes[k] || base::sha256(base) != e.base_hash)
                    throw BaseChanged(e.base_path);
            }
            if (!frame_decoders[worker]) frame_decoders[worker] = std::make_unique<delta::FrameDecoder>();
            frame_decoders[worker]->decode(e.frame, {base.data(), base.size()}, e.size, *e.hash, f.path,
                                           sink);
        } else {
            zip::decode_entry(release.archive, release.layout->entries[e.archive_entry], spaces[worker], sink,
                              restart);
        }
        file->close(true);
        digests[k] = hashed_ahead ? *e.hash : hash.finish();
    };
    std::uint64_t synced = 0; // decoded bytes at the last early sync
    const std::uint64_t total = checked + to_decode;
    auto report = [&] {
        const std::uint64_t done = decoded.load(std::memory_order_relaxed);
        if (threads > 0 && done - synced >= early_sync_step) {
            synced = done;
            fs_.sync_all(target_);
        }
        if (progress) progress(checked + std::min(done, to_decode), total);
    };
    report();
    base::OrderedTasks::run(order, threads, decode, report, progress_interval);
    return digests;
}

void Installation::write_new_file(const std::string& path, const std::string& text) {
    auto file = fs_.create_file(path, false, "");
    file->write(text.data(), text.size());
    file->close(true);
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

Installation::Committed Installation::commit() {
    if (!plan_) throw base::Failure("Es ist kein Update vorbereitet");
    const Journal plan = journal_of(*plan_);
    try {
        // The journal, on the disk since the preparation, is put in place before the first change.
        fs_.rename(in_txn(new_journal_name), in_txn(journal_name));
        fs_.sync_all(target_);
    } catch (const base::Failure& f) {
        remove_staging_area_quietly();
        throw CommitFailure(f.message(), true);
    }
    Committed committed;
    returned_ = false;
    committed_ = true; // from here on, whatever happens, the backups are not simply removed
    try {
        // What stands in the release's way goes first, only while it is what the preparation
        // checked: the release's folders and files take its place.
        for (std::size_t i = 0; i < plan.cleared.size(); ++i) {
            const std::string dest = destination(plan.cleared[i].path);
            if (fs_.identity(dest) != plan_->cleared[i].id)
                throw base::Failure("Die Datei " + base::quoted(dest) +
                                        " wurde seit der Vorbereitung ersetzt",
                                    base::FailureKind::file_system);
            with_retry([&] { fs_.rename(dest, backup(plan.cleared[i].k)); });
        }
        for (const auto& f : plan.removed_folders)
            fs_.remove_directory(destination(f));
        // A folder renamed in case only passes through the staging area: a file system that
        // ignores case may take the new name for the old one and rename nothing.
        for (std::size_t i = 0; i < plan.recased.size(); ++i) {
            fs_.rename(destination(plan.recased[i].from), recasing(i));
            fs_.rename(recasing(i), destination(plan.recased[i].to));
        }
        for (const auto& d : plan.directories)
            if (!fs_.is_directory(destination(d))) fs_.create_directory(destination(d));
        for (const auto& f : plan.files) {
            const std::string dest = destination(f.path);
            if (fs_.exists(dest)) with_retry([&] { fs_.rename(dest, backup(f.k)); });
            with_retry([&] { fs_.rename(staged(f.k), dest); });
        }
        // What the release drops goes only while it is the very file the preparation checked;
        // one another program holds stays, to go at a later update.
        for (std::size_t i = 0; i < plan.removals.size(); ++i) {
            const Journal::Removal& r = plan.removals[i];
            const std::string dest = destination(r.path);
            if (fs_.identity(dest) != plan_->removals[i].id) {
                committed.replaced.push_back(r.path);
                continue;
            }
            try {
                with_retry([&] { fs_.rename(dest, backup(r.k)); });
            } catch (const SystemFailure& f) {
                if (!f.transient()) throw;
                committed.in_use.push_back(r.path);
                record_.gone.push_back({r.path, *r.size, false, r.hash});
            }
        }
        if (plan.record) {
            if (!committed.in_use.empty()) { // the record as staged, with what is still to remove
                write_new_file(in_txn(rewritten_record_name), format_record(record_));
                fs_.rename(in_txn(rewritten_record_name), staged(*plan.record));
            }
            if (fs_.exists(record_path())) fs_.rename(record_path(), backup(*plan.record));
            fs_.rename(staged(*plan.record), record_path());
        }
        // The commit point: every file is in place.
        fs_.create_file(in_txn(committed_name), false, "")->close(true);
        fs_.sync_all(target_);
    } catch (const base::Failure& f) {
        try {
            undo(plan);
            fs_.sync_all(target_);
        } catch (const base::Failure&) {
            plan_.reset(); // the journal stays for the recovery at the next start
            throw CommitFailure(f.message(), false);
        }
        remove_staging_area_quietly();
        throw CommitFailure(f.message(), true);
    }
    // The backups stay until clean_up(): removing them is no part of the time the main program
    // is down.
    return committed;
}

std::vector<Installation::Returned> Installation::return_changed_removals() {
    returned_ = true;
    std::vector<Returned> returned;
    // The plan of this run's commit where there is one; else the journal a commit left on disk,
    // read with every check.
    const auto journal = plan_ ? std::optional<Journal>(journal_of(*plan_)) : read_journal();
    if (!journal) return returned;
    for (const auto* removals : {&journal->cleared, &journal->removals})
        for (const Journal::Removal& r : *removals) {
            if (!r.size) continue; // a journal of format 1 does not say what was checked
            const std::string kept = backup(r.k);
            if (fs_.status(kept).kind != Status::Kind::file) continue;
            const auto contents = fs_.file_contents(kept);
            if (contents && contents->size == *r.size && contents->digest == r.hash) continue;
            const std::string placed = free_place(r.path);
            fs_.rename(kept, destination(placed));
            returned.push_back({r.path, placed});
        }
    if (!returned.empty()) fs_.sync_all(target_);
    return returned;
}

// Where a file that went back after the commit can go: its own place where it is free, beside it
// as NAME.bisher (NAME.bisher2, ...) where the release put something there; a folder on its way
// that is no folder any more (a file of the release took its place) is made beside it the same way.
std::string Installation::free_place(const std::string& relative) {
    const auto free_name = [&](const std::string& wanted, bool folder) {
        for (int n = 1;; ++n) {
            const std::string name =
                n == 1 ? wanted : wanted + ".bisher" + (n == 2 ? "" : std::to_string(n - 1));
            const Status st = fs_.status(destination(name));
            if (st.kind == Status::Kind::none || (folder && st.kind == Status::Kind::directory)) return name;
        }
    };
    std::string path;
    const std::vector<std::string_view> parts = base::split(relative, '/');
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path = free_name(path + (path.empty() ? "" : "/") + std::string(parts[i]), true);
        if (!fs_.is_directory(destination(path))) fs_.create_directory(destination(path));
    }
    return free_name(path + (path.empty() ? "" : "/") + std::string(parts.back()), false);
}

// The folders the removals left empty go first, then the backups with the rest of the staging
// area: where a folder cannot go yet, the journal stays, and the next start tries again.
void Installation::keep_backups() {
    if (!plan_) return;
    if (committed_ && !returned_) return_changed_removals();
    plan_.reset();
}

void Installation::undo_finished() {
    const auto journal = read_journal();
    if (!journal || fs_.status(in_txn(committed_name)).kind == Status::Kind::none)
        throw base::Failure("Es liegt kein abgeschlossenes Update zum Zurücknehmen vor",
                            base::FailureKind::file_system);
    // Without the commit point the journal is an unfinished commit's: what a failure or a crash
    // from here on leaves, the next start undoes.
    fs_.remove_file(in_txn(committed_name));
    fs_.sync_all(target_);
    undo(*journal);
    fs_.sync_all(target_);
    remove_staging_area_quietly();
}

std::string Installation::recorded_version() {
    Prepared::RecordState state;
    std::string problem;
    const auto record = read_record(state, problem);
    return record ? record->version : std::string();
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

// Each folder the journal names as one the removals may empty, deepest first, where it is empty:
// what the user put there keeps a folder. Throws when a removal fails.
void Installation::remove_emptied_folders(const Journal& journal) {
    for (const std::string& folder : journal.emptied) {
        const std::string path = destination(folder);
        if (fs_.is_directory(path) && fs_.list(path).empty()) fs_.remove_directory(path);
    }
}

std::string Installation::stopping_record() const {
    return work_ + separator() + stopping_name;
}

void Installation::mark_watching(std::chrono::system_clock::time_point until) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count();
    kept_.write(watching_name, std::to_string(ms));
}

void Installation::clear_watching() noexcept {
    try {
        kept_.remove(watching_name);
    } catch (...) {
    }
}

std::optional<std::chrono::system_clock::time_point>
Installation::watching_until(std::chrono::system_clock::time_point now, std::chrono::milliseconds longest) {
    const auto text = kept_.read(watching_name, 32);
    const auto ms = text ? base::parse_decimal(*text, base::LeadingZeros::refused) : std::nullopt;
    if (!ms) return std::nullopt;
    const std::chrono::system_clock::time_point until{std::chrono::milliseconds(*ms)};
    if (until <= now || until > now + longest) return std::nullopt;
    return until;
}

void Installation::undo_commit() {
    if (!plan_ || !committed_) throw base::Failure("Es ist kein Update eingespielt");
    const Journal journal = journal_of(*plan_);
    try {
        // Without the commit point the journal is an unfinished commit's: what a failure or a
        // crash from here on leaves, the next start undoes.
        if (fs_.status(in_txn(committed_name)).kind != Status::Kind::none)
            fs_.remove_file(in_txn(committed_name));
        fs_.sync_all(target_);
        undo(journal);
        fs_.sync_all(target_);
    } catch (const base::Failure&) {
        // The journal and every backup stay for that recovery, as after a commit that could not be
        // undone: this object no longer owns the staging area.
        plan_.reset();
        committed_ = false;
        throw;
    }
    remove_staging_area_quietly();
}

void Installation::mark_stopping() {
    if (fs_.status(stopping_record()).kind != Status::Kind::none) fs_.remove_file(stopping_record());
    fs_.create_file(stopping_record(), false, "")->close(true);
}

bool Installation::stopping_marked() {
    return fs_.status(stopping_record()).kind != Status::Kind::none;
}

// Quiet: the main program runs again, and a record that stays only makes the next start look
// whether it runs. (Also quiet about a test's "crash".)
void Installation::clear_stopping() noexcept {
    try {
        if (stopping_marked()) fs_.remove_file(stopping_record());
    } catch (...) {
    }
}

} // namespace kolbrin::install
