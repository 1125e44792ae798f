// Portable code only.
#include "install/plan.hpp"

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
};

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
            if (!names.add(d, true) || !target) continue;
            const std::string path = destination_path(target->directory, d);
            if (!target->fs.exists(path))
                plan.directories.push_back(d);
            else if (!target->fs.is_directory(path))
                refuse("Verzeichnis " + base::quoted(path) +
                       " kann nicht erstellt werden: dort liegt eine Datei");
        }
        if (e.directory) continue;
        const bool first_of_its_name = names.add(relative, false);
        if (target) {
            const std::string dest = destination_path(target->directory, relative);
            zip::check_path_length(dest);
            if (target->fs.is_directory(dest))
                refuse("Datei " + base::quoted(dest) +
                       " kann nicht erstellt werden: dort liegt ein Verzeichnis");
        }
        if (first_of_its_name) {
            file_index[relative] = plan.files.size();
            plan.files.push_back({relative, i, made_executable(e.header)});
        } else { // the same name again: the later entry's content remains, in the earlier one's place
            PlannedFile& f = plan.files[file_index[relative]];
            plan.bytes -= layout.entries[f.entry].header.UncompressedSize;
            f.entry = i;
            f.executable = made_executable(e.header);
        }
        plan.bytes += e.header.UncompressedSize;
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

Plan plan_installation(const zip::ArchiveLayout& layout, const std::string& target, FileSystem& fs) {
    const Target installation{target, fs};
    Plan plan = make_plan(layout, &installation);
    if (plan.bytes > fs.free_space(target))
        throw base::Failure("Nicht genügend freier Speicherplatz für das Update",
                            base::FailureKind::file_system);
    return plan;
}

void check_entry_names(const zip::ArchiveLayout& layout) {
    make_plan(layout, nullptr);
}

} // namespace kolbrin::install
