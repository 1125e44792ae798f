// Portable code only.
#include "install/plan.hpp"

#include <algorithm>
#include <map>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "zip/names.hpp"

namespace kolbrin::install {
namespace {

[[noreturn]] void refuse(std::string message) {
    throw base::Failure(std::move(message), base::FailureKind::archive_damaged);
}

bool made_executable(const zip::TZipHeader& h) {
    // Made on Unix (upper byte 3) with an execute bit among the mode bits of the attributes.
    return (h.MadeByVersion >> 8) == 3 && ((h.ExternalAttributes >> 16) & 0111) != 0;
}

std::string join(const std::vector<std::string>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i == 0 ? "" : "/") + components[i];
    return out;
}

// Every name the archive uses, by the key NTFS compares names with: two spellings of one name
// are refused, as is one name used for a file and for a directory.
class NameSpace {
public:
    // True the first time a name is seen; the same name again (same spelling, same kind) is
    // false.
    bool add(const std::string& relative, bool directory) {
        const std::u16string key = zip::name_key(relative);
        auto [it, inserted] = names_.emplace(key, Name{relative, directory});
        if (inserted) return true;
        if (it->second.spelling != relative)
            refuse("Die Namen " + base::quoted(it->second.spelling) + " und " + base::quoted(relative) +
                   " unterscheiden sich nur in der Groß- und Kleinschreibung");
        if (it->second.directory != directory)
            refuse("Der Name " + base::quoted(relative) + " steht für eine Datei und für ein Verzeichnis");
        return false;
    }

private:
    struct Name {
        std::string spelling;
        bool directory;
    };
    std::map<std::u16string, Name> names_;
};

// The installation a plan is made for; none where only the names are checked.
struct Target {
    const std::string& directory;
    FileSystem& fs;
    std::uint64_t volume; // the staging area's: every file moves within it

    // Refuses what stands at `path` (an existing folder or file the plan names as `component`)
    // where the commit could not rename within the installation: under another name (a short
    // name on Windows reaching a file of another long name), a link leading out of the
    // installation, another volume.
    void check(const std::string& path, const Status& st, const std::string& component,
               const std::u16string& reserved) const {
        const std::u16string stored = zip::name_key(st.name);
        if (stored == reserved) refuse("Der Pfad " + base::quoted(path) + " ist dem Updater vorbehalten");
        if (stored != zip::name_key(component))
            refuse("Der Name " + base::quoted(component) + " erreicht " + base::quoted(st.name) +
                   " unter einem anderen Namen");
        if (st.kind == Status::Kind::link && !fs.resolves_within(directory, path))
            refuse("Der Pfad " + base::quoted(path) + " führt über eine Verknüpfung aus der Installation hinaus");
        if (st.kind != Status::Kind::link && st.volume != volume)
            throw base::Failure("Der Pfad " + base::quoted(path) +
                                    " liegt auf einem anderen Laufwerk als die Installation",
                                base::FailureKind::file_system);
    }
};

// The folder part of a relative path ("" at the top).
std::string_view folder_of(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

Plan make_plan(const zip::ArchiveLayout& layout, const Target* target) {
    Plan plan;
    NameSpace names;
    std::map<std::string, std::size_t> file_index; // relative path -> index in plan.files
    const std::u16string reserved = zip::name_key(work_folder_name);
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        const zip::ArchiveEntry& e = layout.entries[i];
        const std::vector<std::string>& parts = e.components;
        if (!e.directory && parts.empty())
            refuse("Datei " + base::quoted(e.name) +
                   " kann nicht erstellt werden: der Name bezeichnet das Zielverzeichnis");
        const std::string relative = join(parts, parts.size());
        const std::size_t directory_depth = e.directory ? parts.size() : parts.size() - 1;
        if (target) {
            const std::string folder = join(parts, directory_depth);
            zip::check_directory_path(destination_path(target->directory, folder) +
                                          (directory_depth > 0 ? std::string(1, separator()) : ""),
                                      has_drive_designators());
        }
        zip::check_windows_names(parts, e.name);
        if (!parts.empty() && zip::name_key(parts[0]) == reserved)
            refuse("Der Pfad " + base::quoted(e.name) + " ist dem Updater vorbehalten");
        for (std::size_t depth = 1; depth <= directory_depth; ++depth) {
            const std::string d = join(parts, depth);
            plan.folders.insert(zip::name_key(d));
            if (!names.add(d, true) || !target) continue;
            const std::string path = destination_path(target->directory, d);
            const Status st = target->fs.status(path);
            if (st.kind == Status::Kind::none) {
                plan.directories.push_back(d);
                continue;
            }
            if (st.kind == Status::Kind::file)
                refuse("Verzeichnis " + base::quoted(path) + " kann nicht erstellt werden: dort liegt eine Datei");
            target->check(path, st, parts[depth - 1], reserved);
        }
        if (e.directory) continue;
        const bool first_of_its_name = names.add(relative, false);
        if (target) {
            const std::string dest = destination_path(target->directory, relative);
            zip::check_path_length(dest);
            const Status st = target->fs.status(dest);
            if (st.kind == Status::Kind::directory)
                refuse("Datei " + base::quoted(dest) + " kann nicht erstellt werden: dort liegt ein Verzeichnis");
            // A link in the file's place is replaced as the link itself, wherever it leads.
            if (st.kind == Status::Kind::file) target->check(dest, st, parts.back(), reserved);
        }
        if (first_of_its_name) {
            file_index[relative] = plan.files.size();
            plan.files.push_back({relative, i, made_executable(e.header)});
        } else { // the same name again: the later entry's content remains, in the earlier one's place
            PlannedFile& f = plan.files[file_index[relative]];
            f.entry = i;
            f.executable = made_executable(e.header);
        }
    }
    return plan;
}

} // namespace

std::string destination_path(const std::string& target, std::string_view relative) {
    std::string path = target;
    path += relative;
    if (separator() != '/')
        for (std::size_t i = target.size(); i < path.size(); ++i)
            if (path[i] == '/') path[i] = separator();
    return path;
}

Plan plan_installation(const zip::ArchiveLayout& layout, const std::string& target, FileSystem& fs,
                       const Record* installed) {
    const Target installation{target, fs, fs.status(target + work_folder_name).volume};
    Plan plan = make_plan(layout, &installation);
    if (installed == nullptr) return plan;
    std::set<std::u16string> kept;
    for (const auto& f : plan.files)
        kept.insert(zip::name_key(f.path));
    for (const Record::File& f : installed->files) {
        if (kept.count(zip::name_key(f.path)) != 0 || plan.folders.count(zip::name_key(f.path)) != 0) continue;
        const std::string path = destination_path(target, f.path);
        const Status st = fs.status(path);
        if (st.kind == Status::Kind::none) continue; // gone already
        const std::string_view folder = folder_of(f.path);
        const bool reachable = st.kind == Status::Kind::file && st.volume == installation.volume &&
                               zip::name_key(st.name) == zip::name_key(f.path.substr(f.path.rfind('/') + 1)) &&
                               (folder.empty() || fs.resolves_within(target, destination_path(target, folder)));
        if (!reachable) {
            plan.unreachable.push_back(f.path);
            continue;
        }
        // Only what is still as it was installed: what the user changed stays.
        const auto contents = fs.file_contents(path);
        if (contents && contents->size == f.size && contents->digest == f.hash)
            plan.removals.push_back(f.path);
        else
            plan.changed.push_back(f.path);
    }
    std::set<std::u16string> seen;
    for (const std::string& removed : plan.removals)
        for (std::string_view folder = folder_of(removed); !folder.empty(); folder = folder_of(folder)) {
            const std::u16string key = zip::name_key(folder);
            if (plan.folders.count(key) != 0 || !seen.insert(key).second) break;
            plan.emptied.emplace_back(folder);
        }
    // Deepest first: a folder after every folder inside it.
    std::stable_sort(plan.emptied.begin(), plan.emptied.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    return plan;
}

void check_entry_names(const zip::ArchiveLayout& layout) {
    make_plan(layout, nullptr);
}

Plan plan_entries(const zip::ArchiveLayout& layout) {
    return make_plan(layout, nullptr);
}

} // namespace kolbrin::install
