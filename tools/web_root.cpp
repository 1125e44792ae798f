// Linux only.
#include "tools/web_root.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/failure.hpp"
#include "net/url.hpp"
#include "tools/signing.hpp"

namespace kolbrin::tools {

// Reads and replaces files under the web root and finds the earlier releases there. Small files
// are read whole, while a mapping lets a large archive be read page by page. A replacement is
// written beside its target and takes the name only once its bytes are synced. Failed system calls
// on these paths become Error with the text of errno, which is therefore saved before any cleanup
// call can change it.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error{"cannot read " + path + ": " + std::strerror(errno)};
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
    // In the same folder, since rename cannot cross file systems; the process id keeps two running
    // publishers apart.
    const std::string fresh = path + ".new-" + std::to_string(::getpid());
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw Error{"cannot create " + fresh + ": " + std::strerror(errno)};
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part: if 4 of 10 bytes go, the next call offers the 6 from offset
        // 4.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const int error = done < bytes.size() ? errno : 0;
    const bool synced = done == bytes.size() && ::fsync(fd) == 0;
    // The order matters: close runs whatever happened before, and rename only after a full write,
    // a good fsync and a good close, so a failure leaves the old file at `path`.
    if (::close(fd) != 0 || !synced || ::rename(fresh.c_str(), path.c_str()) != 0) {
        const int e = error != 0 ? error : errno;
        ::unlink(fresh.c_str());
        throw Error{"cannot write " + path + ": " + std::strerror(e)};
    }
    // The rename is lasting once the folder's entry is on disk. A bare file name has an empty
    // parent, hence ".". A folder that cannot be opened is no error, as the new file is already in
    // place.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

MappedFile::MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error{"cannot read " + path + ": " + std::strerror(errno)};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw Error{"cannot read " + path + ": " + std::strerror(error)};
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null pointer and an empty span,
    // which the destructor and release_pages skip.
    void* data = size_ == 0 ? nullptr : ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives the descriptor, so closing it here is enough on success and failure
    // alike.
    const int error = errno;
    ::close(fd);
    if (data == MAP_FAILED) throw Error{"cannot read " + path + ": " + std::strerror(error)};
    data_ = static_cast<const char*>(data);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

void MappedFile::release_pages() const {
    if (data_ != nullptr) ::madvise(const_cast<char*>(data_), size_, MADV_DONTNEED);
}

std::vector<Published> releases_below(const std::filesystem::path& root, const update::VersionNumber& version,
                                      const std::string& version_text) {
    namespace fs = std::filesystem;
    std::vector<Published> found;
    std::error_code error;
    if (!fs::exists(root / "kb", error)) return found; // nothing published yet
    for (auto it = fs::directory_iterator(root / "kb", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string text = it->path().filename().string();
        const fs::path archive = it->path() / "update.zip";
        // Skips the folder of the version being published, which exists already when it is
        // published again.
        if (text == version_text || !fs::is_regular_file(archive)) continue;
        try {
            const update::VersionNumber number = update::parse_version_number(text);
            // The first argument is the release held, the second the one offered, so this keeps
            // releases that `version` would update.
            if (update::update_offered(number, version) && net::percent_encode_segment(text) == text)
                found.push_back({text, number, archive});
        } catch (const base::Failure&) {
        }
    }
    // A failed step also ends the loop, so this check keeps a partly read folder from passing as
    // the full list.
    if (error) throw Error{"cannot read " + (root / "kb").string() + ": " + error.message()};
    // The arguments are swapped: a goes before b when a would be offered to a holder of b.
    std::stable_sort(found.begin(), found.end(), [](const Published& a, const Published& b) {
        return update::update_offered(b.number, a.number); // highest first
    });
    return found;
}

} // namespace kolbrin::tools
