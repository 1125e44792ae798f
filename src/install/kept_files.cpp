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

// Tells three cases apart: nothing there gives `present` false; something other than a plain file,
// or a failed read, gives true without text; otherwise the text comes along, even if empty.
KeptFiles::Found KeptFiles::find(std::string_view name, std::uint64_t limit) {
    const Status::Kind kind = fs_.status(path(name)).kind;
    if (kind == Status::Kind::none) return {};
    if (kind != Status::Kind::file) return {true, std::nullopt};
    // The status was a separate step, and the file may have changed or gone since; a failure to
    // read it then still counts as present.
    try {
        return {true, fs_.read_file(path(name), limit)};
    } catch (const base::Failure&) {
        return {true, std::nullopt};
    }
}

void KeptFiles::write(std::string_view name, std::string_view text) {
    const std::string target = path(name);
    const std::string fresh = target + names::replacing_suffix;
    // A write that was interrupted may have left its temporary file.
    if (fs_.status(fresh).kind != Status::Kind::none) fs_.remove_file(fresh);
    auto file = private_ ? fs_.create_private_file(fresh) : fs_.create_file(fresh, false, "");
    file->write(text.data(), text.size());
    // The text must be durable before the rename gives it the real name; the sync after the rename
    // is for the rename itself.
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

// A list of versions is short: one line for each release undone, or skipped.
constexpr std::uint64_t max_versions_size = 64 << 10;

} // namespace

std::vector<std::string> KeptFiles::versions(std::string_view name) {
    std::vector<std::string> versions;
    // A list over the limit is not cut short but dropped whole, like a missing one.
    const auto list = read(name, max_versions_size);
    if (!list) return versions;
    std::string_view text = *list, line;
    while (base::take_line(text, line))
        versions.emplace_back(line);
    return versions;
}

void KeptFiles::write_versions(std::string_view name, const std::vector<std::string>& versions) {
    // Each version ends in a line break, so one containing a break would come back as two.
    std::string list;
    for (const std::string& version : versions)
        list += version + "\n";
    write(name, list);
}

void KeptFiles::remember_undone(std::string_view version) {
    std::string list = read(names::undone, max_versions_size).value_or("");
    // Appending to a list without its last line break would join two versions: "1.2" and "1.3"
    // would become "1.21.3".
    if (!list.empty() && list.back() != '\n') list.clear(); // not one of ours: begun anew
    write(names::undone, list + std::string(version) + "\n");
}

} // namespace kolbrin::install
