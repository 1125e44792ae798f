// Portable code only.
#include "install/kept_files.hpp"

namespace kolbrin::install {

std::string KeptFiles::path(std::string_view name) const {
    return folder_ + separator() + std::string(name);
}

std::optional<std::string> KeptFiles::read(std::string_view name, std::uint64_t limit) {
    try {
        if (fs_.status(path(name)).kind != Status::Kind::file) return std::nullopt;
        return fs_.read_file(path(name), limit);
    } catch (const base::Failure&) {
        return std::nullopt;
    }
}

void KeptFiles::write(std::string_view name, std::string_view text) {
    const std::string target = path(name);
    const std::string fresh = target + ".new";
    if (fs_.status(fresh).kind != Status::Kind::none) fs_.remove_file(fresh);
    auto file = fs_.create_file(fresh, false, "");
    file->write(text.data(), text.size());
    file->close(true);
    fs_.sync_all(folder_);
    fs_.rename(fresh, target);
    fs_.sync_all(folder_);
}

void KeptFiles::remove(std::string_view name) {
    if (fs_.status(path(name)).kind != Status::Kind::none) fs_.remove_file(path(name));
}

} // namespace kolbrin::install
