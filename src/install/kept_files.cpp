// Portable code only.
#include "install/kept_files.hpp"

#include "base/text.hpp"
#include "install/names.hpp"

namespace kolbrin::install {

std::string KeptFiles::path(std::string_view name) const {
    return folder_ + separator() + std::string(name);
}

std::optional<std::string> KeptFiles::read(std::string_view name, std::uint64_t limit) {
    return find(name, limit).text;
}

KeptFiles::Found KeptFiles::find(std::string_view name, std::uint64_t limit) {
    const Status::Kind kind = fs_.status(path(name)).kind;
    if (kind == Status::Kind::none) return {};
    if (kind != Status::Kind::file) return {true, std::nullopt};
    try {
        return {true, fs_.read_file(path(name), limit)};
    } catch (const base::Failure&) {
        return {true, std::nullopt};
    }
}

void KeptFiles::write(std::string_view name, std::string_view text) {
    const std::string target = path(name);
    const std::string fresh = target + names::replacing_suffix;
    if (fs_.status(fresh).kind != Status::Kind::none) fs_.remove_file(fresh);
    auto file = private_ ? fs_.create_private_file(fresh) : fs_.create_file(fresh, false, "");
    file->write(text.data(), text.size());
    file->close(true);
    fs_.sync_all(folder_);
    fs_.rename(fresh, target);
    fs_.sync_all(folder_);
}

void KeptFiles::mark(std::string_view name) {
    remove(name);
    fs_.create_file(path(name), false, "")->close(true);
}

void KeptFiles::remove(std::string_view name) {
    if (fs_.status(path(name)).kind != Status::Kind::none) fs_.remove_file(path(name));
}

namespace {

constexpr const char* undone_name = names::undone;
// The list of undone versions is short: one line for each release that did not start.
constexpr std::uint64_t max_undone_size = 64 << 10;

} // namespace

std::vector<std::string> KeptFiles::undone() {
    std::vector<std::string> versions;
    const auto list = read(undone_name, max_undone_size);
    if (!list) return versions;
    std::string_view text = *list, line;
    while (base::take_line(text, line))
        versions.emplace_back(line);
    return versions;
}

void KeptFiles::remember_undone(std::string_view version) {
    std::string list = read(undone_name, max_undone_size).value_or("");
    if (!list.empty() && list.back() != '\n') list.clear(); // not one of ours: begun anew
    write(undone_name, list + std::string(version) + "\n");
}

} // namespace kolbrin::install
