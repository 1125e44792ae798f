// Portable code only: installing an update archive below a directory as a transaction.
//
// The archive is checked and decoded whole into a staging area inside the installation while the
// main program still runs, with the journal of the commit beside it (prepare). The commit then
// only renames, within the volume: the journal into place, then each file that is replaced moves
// aside into the staging area as its backup and the staged file moves into place. Any fault
// undoes every change from that journal; an updater that dies in the middle finds the journal at
// its next start and undoes the unfinished commit (recover). So the installation holds one
// version or the other, never a mix.
//
// The updater's own names live in one folder of the installation that no entry may name
// (names.hpp). They are trusted no more than an archive: links found in them are removed as
// themselves, never followed, and a journal is acted on only when its paths keep the rules of
// archive names and stay in the installation.
//
// The phases live in files of their own: this facade (installation.cpp), the preparation
// (staging.cpp), the commit beside its undo (commit.cpp), the recovery of what an earlier run left
// (recovery.cpp), the removal of the staging area (staging_removal.cpp), and what comes back
// after the commit point (returns.cpp).
//
// Instances are not thread-safe (prepare() runs its own threads).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "delta/delta_archive.hpp"
#include "install/file_system.hpp"
#include "install/journal.hpp"
#include "install/kept_files.hpp"
#include "install/names.hpp"
#include "install/plan.hpp"
#include "install/record.hpp"
#include "install/release.hpp"
#include "zip/archive_check.hpp"

namespace kolbrin::install {

// A commit that failed: of kind commit_undone when every change was undone (the installation is
// the old one again), commit_unfinished when the undoing failed too (the journal stays for the
// next start).
class CommitFailure : public base::Failure {
public:
    CommitFailure(std::string message, bool restored)
        : Failure(std::move(message),
                  restored ? base::FailureKind::commit_undone : base::FailureKind::commit_unfinished) {}
    bool restored() const { return kind() == base::FailureKind::commit_undone; }
};

// An installed file a delta builds on is not as the delta expects it (the user changed it, or
// the disk did, or it changed while it was read): the full archive serves instead.
class BaseChanged : public base::Failure {
public:
    explicit BaseChanged(const std::string& path);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Decoding threads beyond this many gain little: the disk becomes the limit.
inline constexpr unsigned max_decoding_threads = 4;
// As many as the machine has cores, at most max_decoding_threads.
unsigned default_decoding_threads();

class Installation {
public:
    // `directory`: the installation, absolute.
    explicit Installation(const std::string& directory, FileSystem& fs = system_file_system());
    // Removes a staging area that is left: one prepared and never committed, or the backups of a
    // commit.
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // Takes the installation's lock, held until destruction: before anything else is looked at.
    // Throws LockHeld when another updater holds it, SystemFailure when it cannot be created.
    void lock();
    // Gives the lock back (to an instance with administrator rights, which takes it); the rest of
    // the object stays usable for its small files.
    void unlock() { lock_.reset(); }

    // What an earlier run left behind.
    enum class Leftover {
        none,
        stray,      // a staging area without a journal: nothing of the installation was changed
        finished,   // a commit that reached its commit point: only the clean-up is missing
        unfinished, // a commit that stopped half-way: the installation is a mix until it is undone
        unreadable, // a journal that does not parse or leads out of the installation
    };
    Leftover leftover();
    // Brings the installation to one version where it can and removes the leftovers, as the next
    // start does: an unfinished commit is undone (the main program must not run meanwhile: its
    // files move), an unreadable journal discarded. Throws base::Failure when the undoing fails;
    // the journal then stays.
    void recover();
    // The undo of an unfinished commit alone: the installation is whole afterwards and the
    // journal gone, the backups left for clean_up(). Throws base::Failure when the journal
    // cannot be read (leftover() said so) or the undoing fails.
    void undo_unfinished();
    // What discard_unreadable() did with the staging area: removed it, nothing having been moved
    // yet, or set it aside under `set_aside_as`, the installation left as it stands.
    struct Discarded {
        bool set_aside = false;
        std::string set_aside_as;
        std::string reason; // why the journal could not be trusted
    };
    Discarded discard_unreadable();

    // The record that the main program is being stopped: made before the stop, cleared once it
    // runs again, so that a start after a crash in between starts it.
    void mark_stopping();
    bool stopping_marked();
    void clear_stopping() noexcept;

    // While the new release's main program is watched after its start: when the watch ends (the
    // system's clock), so that another updater waits for the lock until then rather than give up.
    // Written and cleared by the updater that holds the lock; read by one that does not: a time
    // that cannot be read, or lies beyond the longest watch from `now`, counts as none.
    void mark_watching(std::chrono::system_clock::time_point until);
    void clear_watching() noexcept;
    std::optional<std::chrono::system_clock::time_point>
    watching_until(std::chrono::system_clock::time_point now, std::chrono::milliseconds longest);

    // The updater's own small files in its folder of the installation (made by lock()).
    KeptFiles& kept() { return kept_; }

    // The commit of this run went through but its release does not start: every change undone from
    // the journal and the backups the commit kept (the record among them), as an unfinished
    // commit is undone; a crash meanwhile leaves an unfinished commit, which the next start undoes.
    // Throws base::Failure when the undoing fails (the journal stays for the next start).
    void undo_commit();

    // Plans `release` (the lock taken) and makes it whole in the staging area, checking
    // everything the commit relies on: names, directories, lengths, free space (plan.hpp), the
    // rights to make each new file and to move each file it replaces or removes (a refusal throws
    // base::Failure of kind no_write_access, "Keine Schreibrechte für "PATH"."), every file's size
    // and checksum, every installed file it builds on. Throws base::Failure; the
    // staging area is removed then, and the installation was never touched.
    // Installed files the release keeps or decodes patches against are checked against their
    // SHA-256 before anything is decoded: one that differs (or cannot be reached as the plan reaches
    // files) throws BaseChanged. A patch's base is read again when its frame is decoded, and the
    // bytes decoded from are the bytes hashed: a base changed in between throws BaseChanged too.
    // Files are decoded on set_threads() threads where the file system allows it (on the calling
    // thread otherwise); a damaged release fails with the message of its first damaged entry all
    // the same. `progress` gets the bytes done of the total (the installed files checked, then the
    // files made), on the calling thread: about every 20 ms while threads work (after every
    // decoded block without them), and at the end; what it throws ends the preparation the same way.
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    // What a preparation found beside the files it staged: the record of the installed release,
    // whether a verified manifest said what the release drops, the files that go in the commit
    // (dropped, or in the release's way), and those the release drops that stay (the user changed
    // them, or they lie behind a link or on another volume).
    struct Prepared {
        enum class RecordState { none, read, unreadable } record = RecordState::none;
        std::string record_problem; // why an unreadable record is
        std::string record_version; // the installed release's, where the record says it
        bool dropped_listed = false;
        std::vector<std::string> removed;
        std::vector<std::string> cleared;
        std::vector<std::string> kept;
    };
    Prepared prepare(const Release& release, const Progress& progress = {});
    // The threads prepare() decodes on (at least 1); default_decoding_threads() at first.
    void set_threads(unsigned threads) { threads_ = threads; }
    // Removes the staging area of a prepared update.
    void discard();
    // Moves the prepared files into place. A file the release drops that another program holds
    // (Windows) stays where it is and is listed in the new record as still to remove; one that is
    // no longer the file the preparation checked stays too. Returns the paths of both. Throws
    // CommitFailure after undoing every change.
    struct Committed {
        std::vector<std::string> in_use;
        std::vector<std::string> replaced; // by another file since the preparation
    };
    Committed commit();
    // After the commit point (or, at a start, for a commit found finished), before the main program
    // runs again: every file the commit moved aside as dropped or in the way whose contents differ
    // from what the preparation checked (the main program wrote it as it closed) goes back to its
    // place, or beside it as NAME.bisher where the new release put something there. Returns, for
    // each, its path and where it went.
    struct Returned {
        std::string path;
        std::string placed;
    };
    std::vector<Returned> return_changed_removals();
    // After a commit whose release another process watches (the first instance of an update with
    // administrator rights): the dropped files written meanwhile come back, and the backups stay,
    // for an undo_finished() of a later run, or the clean-up of the next start that finds the commit
    // finished.
    void keep_backups();
    // The finished commit a start found (Leftover::finished) undone from its journal and backups,
    // as undo_commit() does for this run's. Throws base::Failure when the journal cannot be read or
    // the undoing fails (the journal then stays for the next start).
    void undo_finished();
    // The version the record of the installed release names; empty where there is none or it cannot
    // be read.
    std::string recorded_version();
    // After a commit: removes the backups and the rest of the staging area (also done on
    // destruction). What cannot be removed yet (the updater's own running image on Windows) goes
    // at the next start.
    void clean_up();

private:
    friend class CommitPhases; // the commit's phases beside their undo (commit.cpp)
    std::string in_txn(const std::string& name) const;
    std::string destination(std::string_view relative) const;
    std::string staged(std::size_t k) const;
    std::string backup(std::size_t k) const;
    std::string recasing(std::size_t i) const;
    // The undo of a commit from its journal, the commit point removed first.
    void undo(const Journal& journal);
    std::optional<Journal> read_journal(base::ParseError* problem = nullptr);
    void clear_leftovers();
    std::string set_aside();
    void remove_tree(const std::string& path);
    void remove_files_in(const std::string& folder);
    std::string reachable_file(const std::string& relative);
    std::vector<std::uint64_t> check_installed(const Release& release, const Progress& progress);
    std::vector<base::Sha256Digest> stage(const Release& release,
                                          const std::vector<std::uint64_t>& base_sizes, std::uint64_t checked,
                                          const Progress& progress);
    void write_new_file(const std::string& path, const std::string& text);
    void remove_emptied_folders(const Journal& journal);
    void check_rights();
    std::optional<Record> read_record(Prepared::RecordState& state, std::string& problem);
    std::string record_path() const;
    std::string free_place(const std::string& relative);
    void remove_staging_area();
    void remove_staging_area_quietly() noexcept;
    template <class Operation> void with_retry(Operation op);

    FileSystem& fs_;
    std::string target_; // full, with its trailing separator
    std::string work_;   // the updater's own folder in it
    std::string txn_;    // the staging area in that
    KeptFiles kept_;     // the updater's own small files, in work_
    std::unique_ptr<FileLock> lock_;
    std::optional<Plan> plan_; // of the prepared update
    Record record_;            // the new record, as staged
    bool committed_ = false;   // commit() has begun on the prepared update
    bool returned_ = false;    // return_changed_removals() has run since the commit
    unsigned threads_;
};

} // namespace kolbrin::install
