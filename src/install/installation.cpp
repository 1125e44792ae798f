// Portable code only.
#include "install/installation.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "base/ordered_tasks.hpp"
#include "zip/archive_check.hpp"
#include "zip/entry_decoder.hpp"

namespace kolbrin::install {
namespace {

// While threads decode, the progress is reported this often.
constexpr std::chrono::milliseconds progress_interval{20};
// While threads decode, the calling thread would only wait: each time they have decoded this
// much more, it has what they wrote so far go to the disk (one sync_all), so that the disk works
// meanwhile and the sync at the end finds little left to do.
constexpr std::uint64_t early_sync_step = 16 << 20;
// A rename the system refuses for a moment (a virus scanner reading a new file) is tried again
// this often, this long apart, before the commit gives up.
constexpr int transient_attempts = 20;
constexpr std::chrono::milliseconds transient_pause{100};

// The journal of a plan: staged file k is the plan's file k.
Journal journal_of(const Plan& plan) {
    Journal journal;
    journal.directories = plan.directories;
    for (std::size_t k = 0; k < plan.files.size(); ++k)
        journal.files.push_back({k, plan.files[k].path});
    return journal;
}

} // namespace

unsigned default_decoding_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, max_decoding_threads);
}

Installation::Installation(const std::string& directory, FileSystem& fs)
    : fs_(fs), threads_(default_decoding_threads()) {
    target_ = full_path(directory);
    if (target_.empty() || target_.back() != separator()) target_ += separator();
    work_ = target_ + work_folder_name;
    txn_ = work_ + separator() + "txn";
}

Installation::~Installation() {
    if (plan_) remove_staging_area_quietly();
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

void Installation::lock() {
    // An installation reached through a network name without a drive letter is refused as the
    // extraction always refused it, before anything is created there.
    if (has_drive_designators() && !drive_exists(target_))
        throw base::Failure("Das Laufwerk wurde nicht gefunden", base::FailureKind::file_system);
    if (!fs_.is_directory(work_)) {
        fs_.create_directory(work_);
        fs_.hide(work_);
    }
    lock_ = std::make_unique<FileLock>(work_ + separator() + "lock");
}

Installation::Leftover Installation::leftover() {
    if (!fs_.exists(txn_)) return Leftover::none;
    if (!fs_.exists(in_txn("journal"))) return Leftover::stray;
    if (fs_.exists(in_txn("committed"))) return Leftover::finished;
    return Leftover::unfinished;
}

void Installation::recover() {
    switch (leftover()) {
    case Leftover::none:
        return;
    case Leftover::stray:
    case Leftover::finished:
        break;
    case Leftover::unfinished: {
        // Back to the old version, never forward. The old version is the one that ran when the
        // user confirmed, and the one the main program reports, so the next check offers the
        // update again and nothing is lost but time. Undoing needs only renames that already
        // succeeded once in the other direction, while going forward could meet the very fault
        // that stopped the commit (a file held by another program) and leave recovery stuck
        // half-way.
        const auto journal = parse_journal(fs_.read_file(in_txn("journal")));
        if (!journal)
            throw base::Failure("Das Protokoll eines unterbrochenen Updates ist unlesbar",
                                base::FailureKind::file_system);
        undo(*journal);
        fs_.sync_all(target_);
        break;
    }
    }
    remove_staging_area_quietly(); // what stays goes at the next start; the installation is whole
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

// Each file goes back to the state before the commit, whatever step it had reached, so that
// undoing twice (after a crash while undoing) does no harm: a file moved into place returns to
// the staging area, then its backup returns.
void Installation::undo(const Journal& journal) {
    for (auto f = journal.files.rbegin(); f != journal.files.rend(); ++f) {
        const std::string dest = destination(f->path);
        if (!fs_.exists(staged(f->k)) && fs_.exists(dest))
            with_retry([&] { fs_.rename(dest, staged(f->k)); });
        if (fs_.exists(backup(f->k))) with_retry([&] { fs_.rename(backup(f->k), dest); });
    }
    for (auto d = journal.directories.rbegin(); d != journal.directories.rend(); ++d) {
        const std::string path = destination(*d);
        if (fs_.is_directory(path) && fs_.list(path).empty()) fs_.remove_directory(path);
    }
}

// The journal goes first: without it the rest is a stray staging area, whatever remains of it.
// Removing anything else first could leave a journal whose staged files are gone, which an undo
// would then take for files already moved into place.
void Installation::remove_staging_area() {
    plan_.reset();
    if (!fs_.exists(txn_)) return;
    if (fs_.exists(in_txn("journal"))) fs_.remove_file(in_txn("journal"));
    std::optional<base::Failure> first_failure;
    for (const std::string& name : fs_.list(txn_)) {
        const std::string path = in_txn(name);
        try {
            if (fs_.is_directory(path)) {
                for (const std::string& inner : fs_.list(path))
                    fs_.remove_file(path + separator() + inner);
                fs_.remove_directory(path);
            } else {
                fs_.remove_file(path);
            }
        } catch (const base::Failure& f) {
            // The updater's own old image cannot be removed while it runs (Windows): the next
            // start removes it. The rest goes on.
            if (!first_failure) first_failure = f;
        }
    }
    if (first_failure) throw *first_failure;
    fs_.remove_directory(txn_);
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

void Installation::prepare(std::span<const char> archive, const zip::ArchiveLayout& layout,
                           const Progress& progress) {
    if (!lock_) throw base::Failure("Die Installation ist nicht gesperrt");
    discard();
    plan_ = plan_installation(layout, target_, fs_);
    // Every entry decoded and checked; the files of the plan written into the staging area.
    try {
        fs_.create_directory(txn_);
        fs_.create_directory(in_txn("new"));
        fs_.create_directory(in_txn("old"));
        stage(archive, layout, progress);
        fs_.sync_all(target_);
    } catch (...) {
        remove_staging_area_quietly();
        throw;
    }
}

// One task per entry with data, numbered in archive order, so that a failure is reported for the
// first failing entry of the archive whatever the threads did. The largest go first: the threads
// then end close together.
void Installation::stage(std::span<const char> archive, const zip::ArchiveLayout& layout,
                         const Progress& progress) {
    std::vector<std::size_t> staged_as(layout.entries.size(), SIZE_MAX); // k; SIZE_MAX: checked only
    for (std::size_t k = 0; k < plan_->files.size(); ++k)
        staged_as[plan_->files[k].entry] = k;
    std::vector<std::size_t> tasks; // entry indices
    std::uint64_t to_decode = 0;
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        if (layout.entries[i].directory) continue;
        tasks.push_back(i);
        to_decode += layout.entries[i].header.UncompressedSize;
    }
    std::vector<std::size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return layout.entries[tasks[a]].header.UncompressedSize >
               layout.entries[tasks[b]].header.UncompressedSize;
    });
    // Where the file system allows it, even a single decoding thread is one of its own: the
    // calling thread then reports and syncs meanwhile.
    const unsigned threads = fs_.allows_parallel_writes() ? std::max(1u, threads_) : 0;
    std::vector<zip::DecoderWorkspace> spaces(std::max(1u, threads)); // each thread's, reused
    std::atomic<std::uint64_t> decoded{0};
    auto decode = [&](std::size_t t, unsigned worker, const base::TaskControl& control) {
        const zip::ArchiveEntry& e = layout.entries[tasks[t]];
        zip::DecoderWorkspace& space = spaces[worker];
        auto count = [&](std::size_t size) {
            decoded.fetch_add(size, std::memory_order_relaxed);
            control.checkpoint(t);
        };
        const std::size_t k = staged_as[tasks[t]];
        if (k == SIZE_MAX) { // replaced by a later entry of the same name
            zip::decode_entry(
                archive, e, space, [&](const char*, std::size_t size) { count(size); }, [] {});
            return;
        }
        const PlannedFile& f = plan_->files[k];
        auto file = fs_.create_file(staged(k), f.executable, destination(f.path));
        // A restart (rare: data only the reference decoder reads) writes the file anew; the
        // progress, which never goes back, is at most ahead by the part decoded twice.
        auto restart = [&] {
            file->close(false);
            file.reset();
            fs_.remove_file(staged(k));
            file = fs_.create_file(staged(k), f.executable, destination(f.path));
        };
        zip::decode_entry(
            archive, e, space,
            [&](const char* data, std::size_t size) {
                file->write(data, size);
                count(size);
            },
            restart);
        file->close(true);
    };
    std::uint64_t synced = 0; // decoded bytes at the last early sync
    auto report = [&] {
        const std::uint64_t done = decoded.load(std::memory_order_relaxed);
        if (threads > 0 && done - synced >= early_sync_step) {
            synced = done;
            fs_.sync_all(target_);
        }
        if (progress) progress(std::min(done, to_decode), to_decode);
    };
    report();
    base::OrderedTasks::run(order, threads, decode, report, progress_interval);
}

void Installation::commit() {
    if (!plan_) throw base::Failure("Es ist kein Update vorbereitet");
    const Journal plan = journal_of(*plan_);
    try {
        // The plan reaches the disk before the first change.
        {
            auto file = fs_.create_file(in_txn("journal.new"), false, "");
            const std::string text = format_journal(plan);
            file->write(text.data(), text.size());
            file->close(true);
        }
        fs_.rename(in_txn("journal.new"), in_txn("journal"));
        fs_.sync_all(target_);
    } catch (const base::Failure& f) {
        remove_staging_area_quietly();
        throw CommitFailure(f.message(), true);
    }
    try {
        for (const auto& d : plan.directories)
            if (!fs_.is_directory(destination(d))) fs_.create_directory(destination(d));
        for (const auto& f : plan.files) {
            const std::string dest = destination(f.path);
            if (fs_.exists(dest)) with_retry([&] { fs_.rename(dest, backup(f.k)); });
            with_retry([&] { fs_.rename(staged(f.k), dest); });
        }
        // The commit point: every file is in place.
        fs_.create_file(in_txn("committed"), false, "")->close(true);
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
}

void Installation::clean_up() {
    remove_staging_area_quietly();
}

void unpack_update_archive(std::span<const char> archive, const std::string& target_directory) {
    Installation installation(target_directory);
    installation.lock();
    installation.recover();
    installation.prepare(archive, zip::examine_archive(archive));
    installation.commit();
    installation.clean_up();
}

} // namespace kolbrin::install
