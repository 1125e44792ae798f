// Portable code only: the removal of a staging area: the journal first, the many files on threads
// where the file system allows it, links removed as themselves and never followed.
#include "install/installation.hpp"

#include <numeric>

#include "base/ordered_tasks.hpp"
#include "install/installation_detail.hpp"

namespace kolbrin::install {
namespace {

// Threads that remove the files of a staging area: each mostly waits for the disk.
constexpr unsigned removing_threads = 8;

} // namespace

// The journal goes first: without it the rest is a stray staging area, whatever remains of it.
// Removing anything else first could leave a journal whose staged files are gone, which an undo
// would then take for files already moved into place.
void Installation::remove_staging_area() {
    plan_.reset();
    committed_ = false;
    const Status txn = fs_.status(txn_);
    if (txn.kind == Status::Kind::none) return;
    if (txn.kind == Status::Kind::directory && fs_.status(in_txn(names::journal)).kind != Status::Kind::none)
        fs_.remove_file(in_txn(names::journal));
    // The staged files and backups, many of them, go on the decoding threads where the file system
    // allows it: where freeing a file's blocks waits for the disk (a file system mounted to discard
    // them at once), the waits overlap.
    if (txn.kind == Status::Kind::directory && fs_.allows_parallel_writes() && threads_ > 1)
        for (const char* folder : {names::backup_folder, names::staged_folder})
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
            [] {}, detail::progress_interval);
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

} // namespace kolbrin::install
