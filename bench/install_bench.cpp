// install_bench [--prepare-only [--keep]] [--threads N] [--delta V I [--format F]] ARCHIVE DIR: installs an
// archive file into DIR the way the updater does, in its two halves, and prints how long each took in
// seconds:
//   prepare S commit S clean-up S
// The preparation runs while the main program still runs; the commit is the time it is down
// (with the wait for its processes and its relaunch, which take next to nothing here); the
// clean-up removes the replaced files once the new version runs. With --prepare-only the
// prepared files are discarded instead of committed, so that the commit's cost also shows as the
// difference of two whole processes; with --keep as well, the process ends right after the
// preparation and leaves the prepared files (the next run into that DIR removes them first), so
// that a run into a fresh DIR times the preparation alone. --threads sets the decoding threads
// (the machine's cores, at most four, by default). With --delta, ARCHIVE is the delta from
// version I to V, installed over DIR holding I (its bases checked, its patches decoded), in format
// F (1, the default, or 2 for one that understands executables, whose executables are rebuilt). (The
// archive is mapped rather than read, so that the figures are those of the installation, not of
// zero-filling fresh memory.)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/failure.hpp"
#include "delta/delta_archive.hpp"
#include "install/installation.hpp"

int main(int argc, char** argv) {
    bool prepare_only = false;
    bool keep = false;
    unsigned threads = kolbrin::install::default_decoding_threads();
    const char* delta_version = nullptr;
    const char* delta_from = nullptr;
    unsigned format = 1;
    int first = 1;
    for (; first < argc - 2; ++first) {
        const std::string option = argv[first];
        if (option == "--delta" && first + 2 < argc - 2) {
            delta_version = argv[++first];
            delta_from = argv[++first];
        } else if (option == "--prepare-only")
            prepare_only = true;
        else if (option == "--keep")
            keep = true;
        else if (option == "--threads" && first + 1 < argc - 2)
            threads = static_cast<unsigned>(std::stoul(argv[++first]));
        else if (option == "--format" && first + 1 < argc - 2)
            format = static_cast<unsigned>(std::stoul(argv[++first]));
        else
            break;
    }
    if (argc - first != 2 || threads == 0 || (keep && !prepare_only)) {
        std::fprintf(stderr, "usage: install_bench [--prepare-only [--keep]] [--threads N] [--delta V I "
                             "[--format F]] ARCHIVE DIR\n");
        return 2;
    }
    const char* path = argv[argc - 2];
    int fd = ::open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(path);
        return 2;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* bytes = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (bytes == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    using clock = std::chrono::steady_clock;
    try {
        kolbrin::install::Installation installation(argv[argc - 1]);
        installation.set_threads(threads);
        installation.lock();
        installation.recover();
        const auto start = clock::now();
        const std::span<const char> archive(static_cast<const char*>(bytes), size);
        const kolbrin::zip::ArchiveLayout layout = kolbrin::zip::examine_archive(archive);
        if (delta_version != nullptr)
            installation.prepare(kolbrin::install::release_of(
                kolbrin::delta::read_delta_archive(archive, layout, delta_version, delta_from, format)));
        else
            installation.prepare(kolbrin::install::release_of(archive, layout, "1.5"));
        const auto prepared = clock::now();
        const auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
        if (keep) { // no destructors: the prepared files stay
            std::printf("prepare %.4f\n", seconds(prepared - start));
            std::fflush(stdout);
            std::_Exit(0);
        }
        if (prepare_only)
            installation.discard();
        else
            installation.commit();
        const auto committed = clock::now();
        installation.clean_up();
        const auto done = clock::now();
        std::printf("prepare %.4f commit %.4f clean-up %.4f\n", seconds(prepared - start),
                    seconds(committed - prepared), seconds(done - committed));
    } catch (const kolbrin::base::Failure& f) {
        std::fprintf(stderr, "%s\n", f.message().c_str());
        return 1;
    }
    return 0;
}
