// What the tests need to know of the platform they run on.
#pragma once

namespace kolbrin::test_support {

// True for the Windows build running under Wine rather than on Windows itself.
bool running_under_wine();

} // namespace kolbrin::test_support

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
// in such a namespace, not root, Windows). Unmounting a folder that is no mount point does nothing.
bool mount_scratch_file_system(const std::filesystem::path& folder);
void unmount_scratch_file_system(const std::filesystem::path& folder);

} // namespace kolbrin::test_support
