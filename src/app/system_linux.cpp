// Linux only.
#include "app/system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kolbrin::app::sys {

std::string executable_path() {
    std::vector<char> path(4096);
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string argument1(int argc, char** argv) {
    return argc > 1 ? argv[1] : "";
}

void start_main_program(const std::string& updater_directory, std::intptr_t) {
    const std::string installed = updater_directory + main_program_image_name;
    struct stat st;
    const bool present = ::stat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // A detached grandchild in a session of its own, holding no descriptor of ours, its standard
    // ones on the null device (a pipe the updater writes to would otherwise stay open as long as
    // Kolbrin runs); the child in between is waited for, the program itself is not.
    pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3 && null >= 0; ++fd)
            ::dup2(null, fd);
        ::close_range(3, ~0U, 0);
        char* argv[] = {const_cast<char*>(main_program_image_name), const_cast<char*>(relaunch_argument),
                        nullptr};
        if (present)
            ::execv(installed.c_str(), argv);
        else
            ::execvp(main_program_image_name, argv);
        ::_exit(127);
    }
    ::waitpid(child, nullptr, 0);
}

} // namespace kolbrin::app::sys
