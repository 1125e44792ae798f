// Portable code only: what an earlier run left, read and brought to one version: the journal
// parsed and held against the disk, an unfinished commit undone, an untrusted one never acted on.
#include "install/installation.hpp"

#include "install/installation_detail.hpp"

namespace kolbrin::install {

// The journal, parsed with the rules of archive names and held against the disk: the staging
// area's folders must be folders, not links, and every path's folder must lie in the
// installation, links on the way followed. What the undo does is then confined to the
// installation and the staging area, whoever wrote the journal. nullopt when it does not pass,
// and why in `problem` where given.
std::optional<Journal> Installation::read_journal(base::ParseError* problem) {
    std::optional<Journal> journal;
    base::ParseError why;
    try {
        journal = parse_journal(fs_.read_file(in_txn(names::journal), max_journal_size), &why);
    } catch (const base::Failure& f) {
        why = {0, f.message()};
    }
    const auto refuse = [&](base::ParseError reason) -> std::optional<Journal> {
        if (problem != nullptr) *problem = std::move(reason);
        return std::nullopt;
    };
    if (!journal) return refuse(why);
    // The backups and staged files must be where the journal says: in folders of the staging area.
    for (const char* folder : {names::staged_folder, names::backup_folder})
        if (fs_.status(in_txn(folder)).kind != Status::Kind::directory)
            return refuse({0, "der Arbeitsbereich ist unvollständig"});
    const auto folder_within = [&](const std::string& relative) {
        const std::size_t slash = relative.rfind('/');
        return slash == std::string::npos ||
               fs_.resolves_within(target_, destination(std::string_view(relative).substr(0, slash)));
    };
    const base::ParseError out{0, "ein Pfad führt aus der Installation hinaus"};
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

// A journal that cannot be trusted is never acted on. Where the staging area holds no backup, the
// commit (which moves files in order, each one's backup first) had moved nothing yet, and the
// staging area simply goes; otherwise it is set aside, whole, for a person to look at, and the
// installation stays as the interrupted commit left it.
Installation::Discarded Installation::discard_unreadable() {
    base::ParseError problem;
    read_journal(&problem);
    const std::string why = problem.text();
    const std::string old = in_txn(names::backup_folder);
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
    const std::string aside = work_ + separator() + names::set_aside;
    try {
        remove_tree(aside);
    } catch (const base::Failure&) {
    }
    fs_.rename(txn_, aside);
    plan_.reset();
    return aside;
}

} // namespace kolbrin::install
