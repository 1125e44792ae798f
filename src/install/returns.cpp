// Portable code only: after the commit point, what the commit moved aside but the main program
// wrote as it closed comes back, and the folders the removals emptied go.
#include "install/installation.hpp"

#include "base/text.hpp"
#include "install/installation_detail.hpp"

namespace kolbrin::install {

using detail::journal_of;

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

// Each folder the journal names as one the removals may empty, deepest first, where it is empty:
// what the user put there keeps a folder. Throws when a removal fails.
void Installation::remove_emptied_folders(const Journal& journal) {
    for (const std::string& folder : journal.emptied) {
        const std::string path = destination(folder);
        if (fs_.is_directory(path) && fs_.list(path).empty()) fs_.remove_directory(path);
    }
}

} // namespace kolbrin::install
