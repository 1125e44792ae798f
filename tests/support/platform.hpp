// What the tests need to know of the platform they run on.
#pragma once

namespace kolbrin::test_support {

// True for the Windows build running under Wine rather than on Windows itself.
bool running_under_wine();

// Whether programs started here can make windows: not under Wine without a display.
bool windows_can_be_made();

// Removes an environment variable, for this process and the programs it starts.
void unset_environment(const char* name);

// Whether the tests run in CI (the environment variable CI set and not empty): there a missing
// tool or right is a fault of the set-up, not a reason to skip.
bool in_ci();

} // namespace kolbrin::test_support

// Skips the test for a missing tool or right, or fails it in CI (test_support::in_ci()), where
// .ci/run provides every one.
#define SKIP_OR_FAIL_IN_CI(reason)                                                                           \
    do {                                                                                                     \
        if (::kolbrin::test_support::in_ci()) GTEST_FAIL() << "missing in CI: " << reason;                   \
        GTEST_SKIP() << reason;                                                                              \
    } while (false)

#include <filesystem>
#include <string>

namespace kolbrin::test_support {

// A path of the build machine (where the sources and ../shared lie) as this program sees it:
// unchanged on Linux, through Wine's drive Z: for the Windows build.
std::filesystem::path host_path(const std::string& posix_path);

// The folder of shared test material beside the project (../shared/corpora/zip), if it exists.
std::filesystem::path zip_corpus();

// Mounts a small file system of its own on `folder` (made where missing), as the test's own
// mount namespace allows root (tests/support/in_pid_namespace.sh); false where it cannot (not
// in such a namespace, not root, Windows).
bool mount_scratch_file_system(const std::filesystem::path& folder);

// `lines` added to the host names the resolver knows, for the life of the object: a copy of
// /etc/hosts with them, bind-mounted over it in the test's own mount namespace (as process 1 of
// tests/support/in_pid_namespace.sh), never the machine's own. made() is false where that
// cannot be (elsewhere, not root, Windows).
class HostNames {
public:
    explicit HostNames(const std::string& lines);
    ~HostNames();
    HostNames(const HostNames&) = delete;
    HostNames& operator=(const HostNames&) = delete;
    bool made() const { return made_; }

private:
    std::filesystem::path copy_;
    bool made_ = false;
};

// Makes `link` a symbolic link to the folder `target`; false where this system cannot. Under
// Wine, which makes no links itself, a Unix link made by its host, which Wine shows as a
// reparse point.
bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link);
// Removes such a link as itself (std::filesystem::remove_all never ends on one under Wine).
void remove_folder_link(const std::filesystem::path& link);

// A folder link for the life of a test: made at once, removed at the end.
class FolderLink {
public:
    FolderLink(const std::filesystem::path& target, std::filesystem::path link)
        : link_(std::move(link)), made_(make_folder_link(target, link_)) {}
    ~FolderLink() {
        if (made_) remove_folder_link(link_);
    }
    FolderLink(const FolderLink&) = delete;
    FolderLink& operator=(const FolderLink&) = delete;
    bool made() const { return made_; }

private:
    std::filesystem::path link_;
    bool made_;
};
void unmount_scratch_file_system(const std::filesystem::path& folder);

} // namespace kolbrin::test_support
