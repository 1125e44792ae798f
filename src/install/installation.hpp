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
// The updater's own names live in one folder of the installation that no entry may name. They
// are trusted no more than an archive: links found in them are removed as themselves, never
// followed, and a journal is acted on only when its paths keep the rules of archive names and
// stay in the installation.
//   .kolbrin-update/lock               held by the running updater, never removed
//   .kolbrin-update/stopping           the main program is being stopped; cleared once it runs again
//   .kolbrin-update/installed          the record of the installed release (record.hpp)
//   .kolbrin-update/txn/new/K          staged file K
//   .kolbrin-update/txn/old/K          the file staged file K replaced, while the commit runs
//   .kolbrin-update/txn/journal.new    the journal, written by the preparation
//   .kolbrin-update/txn/journal        the journal in place: a commit may be under way
//   .kolbrin-update/txn/committed      the commit point: every file is in place
//   .kolbrin-update/txn-set-aside      the latest staging area whose journal could not be trusted
//
// Instances are not thread-safe (prepare() runs its own threads).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "delta/delta_archive.hpp"
#include "install/file_system.hpp"
#include "install/journal.hpp"
#include "install/plan.hpp"
#include "install/record.hpp"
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
// the disk did): the full archive serves instead.
class BaseChanged : public base::Failure {
public:
    explicit BaseChanged(const std::string& path);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The files a delta's manifest drops, as a record of what to remove.
Record dropped_by(const delta::Manifest& manifest);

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
    };
    Discarded discard_unreadable();

    // The record that the main program is being stopped: made before the stop, cleared once it
    // runs again, so that a start after a crash in between starts it.
    void mark_stopping();
    bool stopping_marked();
    void clear_stopping() noexcept;

    // Plans the archive examined as `layout` (the lock taken) and decodes it whole into the
    // staging area, checking everything the commit relies on: names, directories, lengths, free
    // space (plan.hpp), every entry's size and CRC-32. Throws base::Failure; the staging area is
    // removed then, and the installation was never touched.
    // Entries are decoded on set_threads() threads where the file system allows it (on the
    // calling thread otherwise); a damaged archive fails with the message of its first damaged
    // entry all the same. `progress` gets the uncompressed bytes done of the archive's total, on
    // the calling thread: about every 20 ms while threads decode (after every decoded block
    // without them), and at the end; what it throws ends the preparation the same way.
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    // What a preparation found beside the files it staged: the record of the installed release,
    // the files the new release drops that go in the commit, and those it drops that stay (the
    // user changed them, or they lie behind a link or on another volume).
    struct Prepared {
        enum class RecordState { none, read, unreadable } record = RecordState::none;
        std::vector<std::string> removed;
        std::vector<std::string> kept;
    };
    // `version`: the release's version text, for the record it writes. `dropped`: the manifest
    // of a delta whose signature verified but which could not be used: what it drops is removed
    // (in place of what the installed record would remove).
    Prepared prepare(std::span<const char> archive, const zip::ArchiveLayout& layout, const Progress& progress = {},
                     std::string_view version = {}, const delta::Manifest* dropped = nullptr);
    // The same from a delta, read once its signature verified: the files it makes come from its
    // frames (patches decoded against the installed files they name), those it keeps stay
    // untouched, and what it drops is removed on the record's terms, with or without a record.
    // Every installed file it builds on is checked against its SHA-256 first: one that differs
    // (or cannot be reached as the plan reaches files) throws BaseChanged before anything is
    // decoded. The bases are mapped while the files are decoded, and unmapped before this
    // returns. Throws base::Failure otherwise, as prepare() does.
    Prepared prepare_delta(const delta::DeltaArchive& delta, const Progress& progress = {});
    // The threads prepare() decodes on (at least 1); default_decoding_threads() at first.
    void set_threads(unsigned threads) { threads_ = threads; }
    // Removes the staging area of a prepared update.
    void discard();
    // Moves the prepared files into place. Throws CommitFailure after undoing every change.
    void commit();
    // After a commit: removes the backups and the rest of the staging area (also done on
    // destruction). What cannot be removed yet (the updater's own running image on Windows) goes
    // at the next start.
    void clean_up();

private:
    std::string in_txn(const std::string& name) const;
    std::string destination(std::string_view relative) const;
    std::string staged(std::size_t k) const;
    std::string backup(std::size_t k) const;
    void undo(const Journal& journal);
    std::optional<Journal> read_journal();
    void clear_leftovers();
    std::string set_aside();
    void remove_tree(const std::string& path);
    std::string stopping_record() const;
    // What a delta's preparation decodes from: the manifest's index of each entry of the
    // layout it makes, the bases mapped by path, and the files it keeps for the record.
    struct DeltaSource {
        const delta::DeltaArchive* delta = nullptr;
        std::vector<std::size_t> files;
        std::map<std::string, std::unique_ptr<MappedFile>> bases;
        std::vector<Record::File> unchanged;
    };
    Prepared prepare_from(std::span<const char> archive, const zip::ArchiveLayout& layout, const DeltaSource* source,
                          const Progress& progress, std::string_view version, const Record* installed,
                          Prepared prepared);
    std::string reachable_file(const std::string& relative);
    std::vector<base::Sha256Digest> stage(std::span<const char> archive, const zip::ArchiveLayout& layout,
                                          const DeltaSource* source, const Progress& progress);
    void write_new_file(const std::string& path, const std::string& text);
    void remove_emptied_folders(const Journal& journal);
    std::optional<Record> read_record(Prepared::RecordState& state);
    std::string record_path() const;
    void remove_staging_area();
    void remove_staging_area_quietly() noexcept;
    template <class Operation> void with_retry(Operation op);

    FileSystem& fs_;
    std::string target_; // full, with its trailing separator
    std::string work_;   // the updater's own folder in it
    std::string txn_;    // the staging area in that
    std::unique_ptr<FileLock> lock_;
    std::optional<Plan> plan_; // of the prepared update
    unsigned threads_;
};

// Examines, prepares and commits in one call, the lock taken and leftovers recovered first: the
// archive checked as a whole before anything is replaced, and nothing replaced unless all of it
// is.
void unpack_update_archive(std::span<const char> archive, const std::string& target_directory);

} // namespace kolbrin::install
