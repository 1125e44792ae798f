// POSIX only.
#include "support/platform.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/mount.h>
#include <unistd.h>

namespace kolbrin::test_support {

bool running_under_wine() {
    return false;
}

bool windows_can_be_made() {
    return true;
}

void unset_environment(const char* name) {
    ::unsetenv(name);
}

} // namespace kolbrin::test_support

namespace kolbrin::test_support {

std::filesystem::path host_path(const std::string& posix_path) {
    return posix_path;
}

bool mount_scratch_file_system(const std::filesystem::path& folder) {
    // Only in a namespace of the test's own (where it runs as process 1): never on the machine's
    // own mount table.
    if (::getpid() != 1) return false;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return ::mount("kolbrin-test", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
}

HostNames::HostNames(const std::string& lines) {
    if (::getpid() != 1) return;
    // A name of its own: tests running side by side are each process 1 of their namespace, and
    // share the temporary folder.
    copy_ = std::filesystem::temp_directory_path() /
            ("kolbrin-test-hosts-" + std::to_string(std::random_device()()));
    std::error_code ignored;
    std::filesystem::copy_file("/etc/hosts", copy_, std::filesystem::copy_options::overwrite_existing,
                               ignored);
    std::ofstream(copy_, std::ios::app) << "\n" << lines << "\n";
    made_ = ::mount(copy_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

HostNames::~HostNames() {
    if (made_) ::umount2("/etc/hosts", MNT_DETACH);
    std::error_code ignored;
    if (!copy_.empty()) std::filesystem::remove(copy_, ignored);
}

bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::create_directory_symlink(target, link, error);
    return !error;
}

void remove_folder_link(const std::filesystem::path& link) {
    std::error_code ignored;
    std::filesystem::remove(link, ignored);
}

void unmount_scratch_file_system(const std::filesystem::path& folder) {
    ::umount2(folder.c_str(), MNT_DETACH);
}

} // namespace kolbrin::test_support
