// Portable code only: the run's hold on the installation and what it keeps from one run to the
// next: the installation's lock, taken before anything else is looked at; whatever an earlier run
// left, recovered; and the kept state (the versions undone and skipped, the release statement
// accepted last, the rollout identifier), in the installation's own folder or, where that cannot
// be written, this user's folder for it. Kept state fails closed: what cannot be read or kept never lets a
// run take what it would otherwise refuse.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/run_context.hpp"
#include "install/installation.hpp"
#include "install/kept_files.hpp"
#include "update/release_check.hpp"

namespace kolbrin::app {

class Session {
public:
    explicit Session(RunContext& run) : run_(run) {}

    // The installation's lock first (waiting, the window alive, while another updater watches the
    // Kolbrin it started), then, where `recover` says so, whatever an earlier run left. Where this
    // process may not write the installation, the run goes on without the lock (writable() false).
    // False when the run must end: another updater holds the lock, or the installation cannot be
    // locked at all (the user was told, and the window closes).
    bool take(bool recover);
    // Why take() failed in a quiet run: a Kolbrin that runs kept it from undoing an unfinished commit
    // (a quiet run stops none).
    bool kolbrin_held_recovery() const { return kolbrin_held_recovery_; }
    bool has_installation() const { return installation_ != nullptr; }
    install::Installation& installation() { return *installation_; }
    // The installation given up: its lock released (a Kolbrin the user starts again may start an
    // updater of its own meanwhile).
    void release() { installation_.reset(); }
    // Whether this process may write the installation's own folder.
    bool writable() const { return writable_; }
    // The installation's folder as the user knows it: a full path without its trailing separator.
    std::string folder() const;

    // What the commit moved aside as dropped but the main program wrote as it closed goes back,
    // before the main program runs again and the backups go (logged).
    void return_changed_removals();

    // Where the run keeps its state: the installation's own folder, or the user's for it where that
    // cannot be written; null where there is no place at all (the run goes on as a first run).
    install::KeptFiles* kept();
    // Whether the release of `version` did not start here and was undone (compared as numbers).
    bool undone(const std::string& version);
    void remember_undone(const std::string& version);
    // Whether the user chose to skip `version` (compared as numbers), and that choice kept or
    // taken back; where it cannot be kept it is logged, and the version offered again.
    bool skipped(const std::string& version);
    void remember_skipped(const std::string& version) { change_skipped(version, true); }
    void forget_skipped(const std::string& version) { change_skipped(version, false); }
    // This installation's rollout identifier, drawn the first time one is needed and kept.
    std::string rollout_identifier();
    // Whether no rollout identifier could be kept: a share within 0 and 100 % then offers nothing.
    bool identifier_unkept() const { return identifier_unkept_; }
    // The statement of `channel` this installation accepted last; throws where one cannot be read.
    std::optional<update::AcceptedStatement> accepted_statement(const std::string& channel = "stable");
    // The statement of `channel` accepted now, kept; throws where it cannot be.
    void keep_accepted_statement(const update::AcceptedStatement& accepted,
                                 const std::string& channel = "stable", const std::string& expires_text = "");
    // The expiry of the statement of `channel` accepted last, as it wrote it; empty where none is
    // known.
    std::string accepted_expiry(const std::string& channel);

    // The channel this installation follows (update/channels.hpp), and who decided it: a policy,
    // the user (update --channel C, kept with the installation's state), or nobody (stable). An
    // instance with administrator rights takes the one it was handed, unless a policy decides.
    struct Channel {
        enum class By { nobody, user, policy };
        std::string name = "stable";
        By by = By::nobody;
    };
    Channel channel();
    // The user's choice kept where this run keeps its state; throws base::Failure where it cannot be.
    void choose_channel(const std::string& name);

private:
    void change_skipped(const std::string& version, bool keep);
    bool wait_for_watching_updater();
    void go_on_without_rights(const base::Failure& why);
    bool recover_leftovers();
    install::KeptFiles* user_kept(bool make);
    install::KeptFiles* user_shared();
    bool user_folder_usable(const std::string& folder, bool make);
    void log_elsewhere(const std::string& why);

    RunContext& run_;
    std::unique_ptr<install::Installation> installation_;
    bool writable_ = true;
    std::unique_ptr<install::KeptFiles> user_kept_;   // the user's folder for this installation
    std::unique_ptr<install::KeptFiles> user_shared_; // the user's list for every installation
    bool user_folder_refused_ = false;                // that folder may not be used
    bool identifier_unkept_ = false;                  // no rollout identifier could be kept
    bool kolbrin_held_recovery_ = false;              // a quiet run met a commit to undo, and Kolbrin
};

} // namespace kolbrin::app
