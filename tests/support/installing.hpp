// Installing an archive as the updater does, for tests that look at the installation rather than
// at the run: no signature is checked here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <set>

#include "install/installation.hpp"
#include "install/release.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "zip/archive_check.hpp"

namespace kolbrin::test_support {

// Prepares the full archive `archive` (examined here) as release `version`, with what a verified
// manifest would drop on top of the record where `dropped` is given.
inline install::Installation::Prepared
prepare_archive(install::Installation& installation, std::string_view archive,
                const std::string& version = "1.5",
                const std::vector<install::Record::File>* dropped = nullptr,
                const install::Installation::Progress& progress = {}) {
    const std::span<const char> bytes(archive.data(), archive.size());
    const zip::ArchiveLayout layout = zip::examine_archive(bytes);
    install::Release release = install::release_of(bytes, layout, version);
    if (dropped != nullptr) {
        release.dropped = *dropped;
        release.lists_dropped = true;
    }
    return installation.prepare(release, progress);
}

// Examines, prepares and commits in one call, the lock taken and leftovers recovered first: the
// archive checked as a whole before anything is replaced, and nothing replaced unless all of it
// is.
inline void unpack_update_archive(std::span<const char> archive, const std::string& target_directory) {
    install::Installation installation(target_directory);
    installation.lock();
    installation.recover();
    prepare_archive(installation, {archive.data(), archive.size()}, "");
    installation.commit();
    installation.clean_up();
}

// The full archive of a release: its files (folders end with "/"), those in `executable` made on
// Unix with the execute bits.
inline std::string release_archive(const FileTree& files, const std::set<std::string>& executable = {}) {
    std::vector<ZipEntry> entries;
    for (const auto& [name, data] : files) {
        ZipEntry e{.name = name, .data = data};
        if (executable.count(name) != 0) {
            e.made_by = zip::unix_made_by;
            e.external_attributes = zip::unix_attributes(false, true);
        }
        entries.push_back(e);
    }
    return build_zip(entries);
}

// Installs `archive` as version `version` into the temporary folder, the way the updater does
// (the lock, the recovery, the preparation, the commit and the clean-up); what the preparation
// found.
inline install::Installation::Prepared
install_archive(const TempDir& dir, const std::string& archive, const std::string& version,
                install::FileSystem& files = install::system_file_system()) {
    install::Installation installation(installation_directory(dir), files);
    installation.lock();
    installation.recover();
    const auto prepared = prepare_archive(installation, archive, version);
    installation.commit();
    installation.clean_up();
    return prepared;
}

} // namespace kolbrin::test_support
