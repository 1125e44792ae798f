// The rights the commit needs, checked in the preparation: a folder that cannot take a new file, a
// file that cannot be moved aside, refuse the update with the path before anything is written or
// stopped; a failure that is no missing right goes on as what it is.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "install/installation.hpp"
#include "support/denied_file_system.hpp"
#include "support/file_tree.hpp"
#include "support/installing.hpp"
#include "support/temp_dir.hpp"

namespace kolbrin::install {
namespace {

namespace fs = std::filesystem;
using test_support::DeniedFileSystem;

TEST(Rights, WhatTheCommitCannotChangeIsRefusedInThePreparation) {
    const std::string archive = test_support::release_archive({{"kolbrin.exe", "new program"},
                                                               {"bin/", ""},
                                                               {"bin/lib.dll", "new library"},
                                                               {"new/deep/file.txt", "in new folders"}});
    struct Case {
        const char* name;
        std::string denied; // relative to the installation, "" for itself
        bool probe;         // the folder's probe fails, else the move of the file
        std::string refusal;
    };
    test_support::TempDir dir;
    const std::string root = test_support::installation_directory(dir);
    const Case cases[] = {
        {"a folder that takes no new file", "bin", true, "Keine Schreibrechte für \"bin\"."},
        {"a file that cannot be moved aside", "bin/lib.dll", false,
         "Keine Schreibrechte für \"bin/lib.dll\"."},
        // The installation's folder itself, where new folders are made: named by its full path.
        {"the installation's folder", "", true,
         "Keine Schreibrechte für \"" + root.substr(0, root.size() - 1) + "\"."},
    };
    for (const Case& c : cases) {
        test_support::write_tree(dir.path(),
                                 {{"kolbrin.exe", "old program"}, {"bin/lib.dll", "old library"}});
        const test_support::FileTree before = test_support::installed_tree(dir.path());
        DeniedFileSystem files;
        const std::string full =
            c.denied.empty() ? root.substr(0, root.size() - 1) : destination_path(root, c.denied);
        (c.probe ? files.no_new_file : files.not_movable).insert(full);
        Installation installation(root, files);
        installation.lock();
        try {
            test_support::prepare_archive(installation, archive);
            ADD_FAILURE() << c.name << ": prepared";
        } catch (const base::Failure& f) {
            EXPECT_EQ(f.message(), c.refusal) << c.name;
            EXPECT_EQ(f.kind(), base::FailureKind::no_write_access) << c.name;
        }
        EXPECT_EQ(test_support::installed_tree(dir.path()), before) << c.name; // no staging area either
    }
    // Every existing folder that gets something was probed, once, and every path the commit may move
    // aside was asked about (one with nothing there passes).
    test_support::write_tree(dir.path(), {{"kolbrin.exe", "old program"}, {"bin/lib.dll", "old library"}});
    DeniedFileSystem files;
    Installation installation(root, files);
    installation.lock();
    test_support::prepare_archive(installation, archive);
    EXPECT_EQ(files.probed,
              (std::multiset<std::string>{root.substr(0, root.size() - 1), destination_path(root, "bin")}));
    EXPECT_EQ(files.moved, (std::multiset<std::string>{destination_path(root, "bin/lib.dll"),
                                                       destination_path(root, "kolbrin.exe"),
                                                       destination_path(root, "new/deep/file.txt")}));
}

// A probe that fails for another cause (a full disk) is that failure, not a missing right.
TEST(Rights, AnotherFailureOfTheProbeStaysWhatItIs) {
    test_support::TempDir dir;
    const std::string root = test_support::installation_directory(dir);
    DeniedFileSystem files;
    Installation installation(root, files);
    installation.lock();
    files.no_new_file.insert(root.substr(0, root.size() - 1));
    files.error = ENOSPC;
    files.denied = false;
    try {
        test_support::prepare_archive(installation, test_support::release_archive({{"kolbrin.exe", "new"}}));
        ADD_FAILURE() << "prepared";
    } catch (const base::Failure& f) {
        EXPECT_EQ(f.kind(), base::FailureKind::file_system) << f.message();
    }
}

} // namespace
} // namespace kolbrin::install
