// Linux only: the policy file, /etc/kolbrin/update-policy. Root's alone: where the file or its
// folder belongs to anybody else or another may write it, anybody could set what it says.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/policy.hpp"

namespace kolbrin::app::sys {
namespace {

// Why `st` may not decide for the machine; empty where it may.
std::string not_roots(const struct stat& st) {
    if (st.st_uid != 0) return "gehört nicht root";
    // Either write bit is enough: mode 0644 passes, 0664 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "ist auch für andere beschreibbar";
    return {};
}

} // namespace

// The unnamed parameter has no effect here, since the one file read holds for the whole machine.
Policies read_policies_from(const std::string& folder, bool, bool https_only) {
    Policies policies;
    const std::string path = folder + "/update-policy";
    const auto ignored = [&](const std::string& what, const std::string& why) {
        policies.notes.push_back("Die Richtlinien in " + path + " werden nicht beachtet: " + what + " " +
                                 why);
        return policies;
    };
    struct stat st {};
    // lstat does not follow a link, so a folder that is itself a link is refused by the next
    // check.
    if (::lstat(folder.c_str(), &st) != 0) return policies; // no folder: no policies
    if (!S_ISDIR(st.st_mode)) return ignored(folder, "ist kein Ordner");
    if (const std::string why = not_roots(st); !why.empty()) return ignored(folder, why);
    // O_NOFOLLOW makes open fail with ELOOP where the file is a link, and O_NONBLOCK keeps a FIFO
    // without a writer from blocking before its type is checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return policies;
        return ignored("die Datei", errno == ELOOP
                                        ? "ist ein Link"
                                        : std::string("ist nicht lesbar (") + std::strerror(errno) + ")");
    }
    std::string text;
    std::string why;
    // Examines the opened descriptor, not the path again, so the checks apply to the very file
    // that is read.
    if (::fstat(fd, &st) != 0) {
        why = "ist nicht lesbar";
    } else if (!S_ISREG(st.st_mode)) {
        why = "ist keine gewöhnliche Datei";
    } else if (why = not_roots(st); why.empty()) {
        if (static_cast<std::uint64_t>(st.st_size) > max_policy_file_size) {
            why = "ist größer als 4 KiB";
        } else {
            // One byte more than allowed: a file that grew after fstat fills it to 4097 bytes and
            // is refused below, instead of being cut off unnoticed.
            char buffer[max_policy_file_size + 1];
            std::size_t got = 0;
            for (ssize_t n;
                 got < sizeof buffer && (n = ::read(fd, buffer + got, sizeof buffer - got)) != 0;) {
                // An interrupted read is repeated with nothing added to got.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    why = "ist nicht lesbar";
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            if (why.empty() && got > max_policy_file_size) why = "ist größer als 4 KiB";
            text.assign(buffer, got);
        }
    }
    ::close(fd);
    // Nothing has been applied yet, so a refused file leaves only its note.
    if (!why.empty()) return ignored("die Datei", why);
    apply_policy_file(policies, text, path, https_only);
    // The file is the only source here, so a server that was accepted is the machine's.
    policies.server_by_machine = policies.server.has_value();
    policies.notes.push_back("Richtlinien aus " + path + ": " + policies_text(policies));
    return policies;
}

Policies read_policies(bool machine_only, bool https_only) {
    return read_policies_from("/etc/kolbrin", machine_only, https_only);
}

} // namespace kolbrin::app::sys
