// Portable code only: the commit and its undo. The commit moves in phases, each a list of renames
// in the journal's order; the undo takes every phase back in the reverse order, each step only
// where it was done, so that an undo after a crash while undoing does no harm. The journal, on
// the disk before the first change, is what the undo reads after a crash: one undo serves this
// run's commit, a finished one a later run undoes, and an unfinished one found at a start.
#include "install/installation.hpp"

#include "base/text.hpp"
#include "install/installation_detail.hpp"

namespace kolbrin::install {
namespace {

using detail::journal_of;
using detail::name_of;

// A rename the system refuses for a moment (a virus scanner reading a new file) is tried again
// this often, this long apart, before the commit gives up.
constexpr int transient_attempts = 20;
constexpr std::chrono::milliseconds transient_pause{100};

} // namespace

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

// The commit's phases, in its order, each beside its undo. A phase's undo takes back what the
// phase may have done, whatever step it had reached (each rename only where it was done), so that
// undoing twice does no harm; it reads only the journal, which is all that survives a crash.
class CommitPhases {
public:
    CommitPhases(Installation& installation, const Journal& journal)
        : in_(installation), fs_(installation.fs_), journal_(journal) {}

    // What stands in the release's way goes first, only while it is what the preparation checked:
    // the release's folders and files take its place.
    void clear_the_way() {
        for (std::size_t i = 0; i < journal_.cleared.size(); ++i) {
            const std::string dest = in_.destination(journal_.cleared[i].path);
            if (fs_.identity(dest) != in_.plan_->cleared[i].id)
                throw base::Failure("Die Datei " + base::quoted(dest) +
                                        " wurde seit der Vorbereitung ersetzt",
                                    base::FailureKind::file_system);
            in_.with_retry([&] { fs_.rename(dest, in_.backup(journal_.cleared[i].k)); });
        }
    }
    void undo_clear_the_way() { put_back(journal_.cleared); }

    void remove_folders() {
        for (const auto& f : journal_.removed_folders)
            fs_.remove_directory(in_.destination(f));
    }
    void undo_remove_folders() {
        for (auto f = journal_.removed_folders.rbegin(); f != journal_.removed_folders.rend(); ++f)
            if (!fs_.is_directory(in_.destination(*f))) fs_.create_directory(in_.destination(*f));
    }

    // A folder renamed in case only passes through the staging area: a file system that ignores
    // case may take the new name for the old one and rename nothing.
    void recase_folders() {
        for (std::size_t i = 0; i < journal_.recased.size(); ++i) {
            fs_.rename(in_.destination(journal_.recased[i].from), in_.recasing(i));
            fs_.rename(in_.recasing(i), in_.destination(journal_.recased[i].to));
        }
    }
    void undo_recase_folders() {
        for (std::size_t i = journal_.recased.size(); i-- > 0;) {
            const Journal::Recase& r = journal_.recased[i];
            const Status st = fs_.status(in_.destination(r.to));
            if (fs_.status(in_.recasing(i)).kind == Status::Kind::none) {
                if (st.kind != Status::Kind::directory || st.name != name_of(r.to) ||
                    st.name == name_of(r.from))
                    continue;
                fs_.rename(in_.destination(r.to), in_.recasing(i));
            }
            fs_.rename(in_.recasing(i), in_.destination(r.from));
        }
    }

    void make_folders() {
        for (const auto& d : journal_.directories)
            if (!fs_.is_directory(in_.destination(d))) fs_.create_directory(in_.destination(d));
    }
    void undo_make_folders() {
        for (auto d = journal_.directories.rbegin(); d != journal_.directories.rend(); ++d) {
            const std::string path = in_.destination(*d);
            if (fs_.is_directory(path) && fs_.list(path).empty()) fs_.remove_directory(path);
        }
    }

    // Each file replaced moves aside as its backup, and the staged file into place.
    void place_files() {
        for (const auto& f : journal_.files) {
            const std::string dest = in_.destination(f.path);
            if (fs_.exists(dest)) in_.with_retry([&] { fs_.rename(dest, in_.backup(f.k)); });
            in_.with_retry([&] { fs_.rename(in_.staged(f.k), dest); });
        }
    }
    // A file moved into place returns to the staging area, then its backup returns, under the
    // name it had.
    void undo_place_files() {
        for (auto f = journal_.files.rbegin(); f != journal_.files.rend(); ++f) {
            const std::string dest = in_.destination(f->path);
            if (!fs_.exists(in_.staged(f->k)) && fs_.exists(dest))
                in_.with_retry([&] { fs_.rename(dest, in_.staged(f->k)); });
            if (fs_.exists(in_.backup(f->k)))
                in_.with_retry(
                    [&] { fs_.rename(in_.backup(f->k), f->was.empty() ? dest : in_.destination(f->was)); });
        }
    }

    // What the release drops goes only while it is the very file the preparation checked; one
    // another program holds stays, to go at a later update.
    void drop_files(Installation::Committed& committed) {
        for (std::size_t i = 0; i < journal_.removals.size(); ++i) {
            const Journal::Removal& r = journal_.removals[i];
            const std::string dest = in_.destination(r.path);
            if (fs_.identity(dest) != in_.plan_->removals[i].id) {
                committed.replaced.push_back(r.path);
                continue;
            }
            try {
                in_.with_retry([&] { fs_.rename(dest, in_.backup(r.k)); });
            } catch (const SystemFailure& f) {
                if (!f.transient()) throw;
                committed.in_use.push_back(r.path);
                in_.record_.gone.push_back({r.path, *r.size, false, r.hash});
            }
        }
    }
    void undo_drop_files() { put_back(journal_.removals); }

    // The record of the new release in place of the old one: as staged, or rewritten with the
    // dropped files still to remove.
    void place_record(const Installation::Committed& committed) {
        if (!journal_.record) return;
        if (!committed.in_use.empty()) {
            in_.write_new_file(in_.in_txn(names::rewritten_record), format_record(in_.record_));
            fs_.rename(in_.in_txn(names::rewritten_record), in_.staged(*journal_.record));
        }
        if (fs_.exists(in_.record_path())) fs_.rename(in_.record_path(), in_.backup(*journal_.record));
        fs_.rename(in_.staged(*journal_.record), in_.record_path());
    }
    void undo_place_record() {
        if (!journal_.record) return;
        const std::size_t k = *journal_.record;
        if (!fs_.exists(in_.staged(k)) && fs_.exists(in_.record_path()))
            fs_.rename(in_.record_path(), in_.staged(k));
        if (fs_.exists(in_.backup(k))) fs_.rename(in_.backup(k), in_.record_path());
    }

    // Every phase's undo, in the reverse order of the commit.
    void undo() {
        undo_place_record();
        undo_drop_files();
        undo_place_files();
        undo_make_folders();
        undo_recase_folders();
        undo_remove_folders();
        undo_clear_the_way();
    }

private:
    void put_back(const std::vector<Journal::Removal>& removals) {
        for (auto f = removals.rbegin(); f != removals.rend(); ++f)
            if (fs_.exists(in_.backup(f->k)))
                in_.with_retry([&] { fs_.rename(in_.backup(f->k), in_.destination(f->path)); });
    }

    Installation& in_;
    FileSystem& fs_;
    const Journal& journal_;
};

Installation::Committed Installation::commit() {
    if (!plan_) throw base::Failure("Es ist kein Update vorbereitet");
    const Journal plan = journal_of(*plan_);
    try {
        // The journal, on the disk since the preparation, is put in place before the first change.
        fs_.rename(in_txn(names::new_journal), in_txn(names::journal));
        fs_.sync_all(target_);
    } catch (const base::Failure& f) {
        remove_staging_area_quietly();
        throw CommitFailure(f.message(), true);
    }
    Committed committed;
    returned_ = false;
    committed_ = true; // from here on, whatever happens, the backups are not simply removed
    CommitPhases phases(*this, plan);
    try {
        phases.clear_the_way();
        phases.remove_folders();
        phases.recase_folders();
        phases.make_folders();
        phases.place_files();
        phases.drop_files(committed);
        phases.place_record(committed);
        // The commit point: every file is in place.
        fs_.create_file(in_txn(names::committed), false, "")->close(true);
        fs_.sync_all(target_);
    } catch (const base::Failure& f) {
        try {
            phases.undo();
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

// The one undo of a commit, from its journal: without the commit point the journal is an
// unfinished commit's, so that what a failure or a crash from here on leaves, the next start
// undoes; then every phase goes back, and the result reaches the disk.
void Installation::undo(const Journal& journal) {
    if (fs_.status(in_txn(names::committed)).kind != Status::Kind::none) {
        fs_.remove_file(in_txn(names::committed));
        fs_.sync_all(target_);
    }
    CommitPhases(*this, journal).undo();
    fs_.sync_all(target_);
}

void Installation::undo_commit() {
    if (!plan_ || !committed_) throw base::Failure("Es ist kein Update eingespielt");
    try {
        undo(journal_of(*plan_));
    } catch (const base::Failure&) {
        // The journal and every backup stay for that recovery, as after a commit that could not be
        // undone: this object no longer owns the staging area.
        plan_.reset();
        committed_ = false;
        throw;
    }
    remove_staging_area_quietly();
}

void Installation::undo_finished() {
    const auto journal = read_journal();
    if (!journal || fs_.status(in_txn(names::committed)).kind == Status::Kind::none)
        throw base::Failure("Es liegt kein abgeschlossenes Update zum Zurücknehmen vor",
                            base::FailureKind::file_system);
    undo(*journal);
    remove_staging_area_quietly();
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
    fs_.remove_file(in_txn(names::journal));
}

} // namespace kolbrin::install
