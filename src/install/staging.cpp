// Portable code only: the preparation of an update: planned, checked (free space, rights, every
// installed file it builds on) and decoded into the staging area on threads, with its record and
// journal beside the files, all of it on the disk before the main program is stopped.
#include "install/installation.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <set>

#include "base/ordered_tasks.hpp"
#include "base/text.hpp"
#include "delta/executable.hpp"
#include "delta/frame.hpp"
#include "install/installation_detail.hpp"
#include "zip/entry_decoder.hpp"
#include "zip/names.hpp"

namespace kolbrin::install {
namespace {

using detail::journal_of;
using detail::name_of;
using detail::progress_interval;

// While threads decode, the calling thread would only wait: each time they have decoded this
// much more, it has what they wrote so far go to the disk (one sync_all), so that the disk works
// meanwhile and the sync at the end finds little left to do.
constexpr std::uint64_t early_sync_step = 16 << 20;
// How much of a decoded entry is hashed and written at a time: well within a core's own cache.
constexpr std::size_t hash_piece = 256 << 10;

// The free space a preparation needs is counted in blocks of this size: each file's contents
// rounded up to whole blocks, and one block more for each file and folder, for the file
// system's own records of it.
constexpr std::uint64_t block_size = 4096;

std::uint64_t in_blocks(std::uint64_t bytes) {
    return (bytes + block_size - 1) / block_size * block_size;
}

} // namespace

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
        fs_.create_directory(in_txn(names::staged_folder));
        fs_.create_directory(in_txn(names::backup_folder));
        const std::vector<base::Sha256Digest> digests = stage(release, base_sizes, checked, progress);
        for (std::size_t k = 0; k < plan_->files.size(); ++k)
            record_.files[k].hash = digests[k];
        // One order whatever made the files: a delta's record reads as the full archive's.
        std::sort(record_.files.begin(), record_.files.end(),
                  [](const Record::File& a, const Record::File& b) { return a.path < b.path; });
        write_new_file(staged(*planned.record), format_record(record_));
        write_new_file(in_txn(names::new_journal), journal);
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
            if (e.projection) {
                // Rebuilt whole in memory (it is swept after its frame is decoded), then written.
                const delta::ExecutablePatch patch{e.projection->map,
                                                   e.projection->left,
                                                   e.projection->image_base,
                                                   e.frame,
                                                   e.size,
                                                   e.projection->transformed_hash,
                                                   *e.hash};
                const std::string rebuilt =
                    delta::rebuild_executable(*frame_decoders[worker], std::move(base), patch, f.path);
                sink(rebuilt.data(), rebuilt.size());
            } else {
                frame_decoders[worker]->decode(e.frame, {base.data(), base.size()}, e.size, *e.hash, f.path,
                                               sink);
            }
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

} // namespace kolbrin::install
