// unpack_bench ARCHIVE DIR: maps an archive file into memory and unpacks it into DIR the way the
// updater unpacks the archive it has downloaded. (Mapped rather than read, so that the figures
// are those of the unpacking, not of zero-filling fresh memory for a copy.)
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/failure.hpp"
#include "install/installation.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: unpack_bench ARCHIVE DIR\n");
        return 2;
    }
    int fd = ::open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* bytes = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (bytes == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    std::string target = argv[2];
    if (target.back() != '/') target += '/';
    try {
        kolbrin::install::unpack_update_archive({static_cast<const char*>(bytes), size}, target);
    } catch (const kolbrin::base::Failure& f) {
        std::fprintf(stderr, "%s\n", f.message().c_str());
        return 1;
    }
    return 0;
}
