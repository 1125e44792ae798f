// A file system on which this process lacks rights where a test says so: a folder that takes no
// new file (its probe and the making of a folder there fail), a file that cannot be moved; it
// records what it was asked.
#pragma once

#include <cerrno>
#include <set>
#include <string>

#include "install/file_system.hpp"

namespace kolbrin::test_support {

class DeniedFileSystem : public install::FileSystemWrapper {
public:
    DeniedFileSystem() : FileSystemWrapper(install::system_file_system()) {}
    std::set<std::string> no_new_file, not_movable; // full paths
    std::multiset<std::string> probed, moved;
    int error = EACCES;
    bool denied = true;

    void create_directory(const std::string& path) override {
        const std::size_t last = path.find_last_of(install::separator());
        if (no_new_file.count(path.substr(0, last)) != 0)
            refuse("Verzeichnis \"" + path + "\" kann nicht erstellt werden");
        target().create_directory(path);
    }
    void probe_new_file(const std::string& folder) override {
        probed.insert(folder);
        if (no_new_file.count(folder) != 0)
            refuse("Im Verzeichnis \"" + folder + "\" kann keine Datei angelegt werden");
        target().probe_new_file(folder);
    }
    std::unique_ptr<install::FileLock> lock_file(const std::string& path) override {
        const std::size_t last = path.find_last_of(install::separator());
        if (no_new_file.count(path.substr(0, last)) != 0)
            refuse("Die Sperrdatei \"" + path + "\" kann nicht angelegt werden");
        return target().lock_file(path);
    }
    void check_movable(const std::string& path) override {
        moved.insert(path);
        if (not_movable.count(path) != 0) refuse("\"" + path + "\" kann nicht verschoben werden");
        target().check_movable(path);
    }

private:
    [[noreturn]] void refuse(const std::string& what) const {
        throw install::SystemFailure(what + ": injected", error, false, denied);
    }
};

} // namespace kolbrin::test_support
