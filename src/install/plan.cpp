// Portable code only.
#include "install/plan.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "zip/names.hpp"

namespace kolbrin::install {
namespace {

[[noreturn]] void refuse(std::string message) {
    throw base::Failure(std::move(message), base::FailureKind::archive_damaged);
}

[[noreturn]] void in_the_way(const std::string& relative) {
    throw base::Failure("Die installierte Datei (oder der Ordner) " + base::quoted(relative) +
                            " steht der neuen Version im Weg.",
                        base::FailureKind::installation_refused);
}

std::string join(const std::vector<std::string>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i == 0 ? "" : "/") + components[i];
    return out;
}

// The folder part of a relative path ("" at the top).
std::string_view folder_of(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::string_view name_of(std::string_view relative) {
    return relative.substr(relative.rfind('/') + 1);
}

// `relative` with its last component spelled `name`.
std::string respelled(std::string_view relative, std::string_view name) {
    const std::string_view folder = folder_of(relative);
    return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

// Every name the release uses, by the key NTFS compares names with: two spellings of one name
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

// The files the installed release is known to have had, each path with every size and SHA-256
// it is known by: the record's files and those it still has to remove, and what a verified
// manifest drops.
class Known {
public:
    void add(const Record::File& f) {
        Entry& e = files_[path_key(f.path)];
        if (e.path.empty()) e.path = f.path;
        e.versions.push_back({f.size, f.hash});
    }
    struct Version {
        std::uint64_t size;
        base::Sha256Digest hash;
    };
    struct Entry {
        std::string path;
        std::vector<Version> versions;
    };
    const Entry* find(std::string_view path) const {
        const auto it = files_.find(path_key(path));
        return it == files_.end() ? nullptr : &it->second;
    }
    const std::map<std::u16string, Entry>& all() const { return files_; }

private:
    std::map<std::u16string, Entry> files_;
};

// The installation a plan is made for; none where only the names are checked.
struct Target {
    const std::string& directory;
    FileSystem& fs;
    std::uint64_t volume; // the staging area's: every file moves within it
    const Known& known;

    std::string path(std::string_view relative) const { return destination_path(directory, relative); }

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
            refuse("Der Pfad " + base::quoted(path) +
                   " führt über eine Verknüpfung aus der Installation hinaus");
        if (st.kind != Status::Kind::link && st.volume != volume)
            throw base::Failure("Der Pfad " + base::quoted(path) +
                                    " liegt auf einem anderen Laufwerk als die Installation",
                                base::FailureKind::file_system);
    }

    // The installed file at `relative` as a removal, where it is a plain file of the
    // installation's volume whose every folder is a real folder (never a link: what a link
    // reaches may be another name of a file the release keeps) and whose contents are one of
    // `versions`. `reachable` says whether it could be reached at all.
    std::optional<Removal> removal(const std::string& relative, const std::vector<Known::Version>& versions,
                                   bool& reachable) const {
        reachable = false;
        for (std::string_view folder = folder_of(relative); !folder.empty(); folder = folder_of(folder)) {
            const Status st = fs.status(path(folder));
            if (st.kind != Status::Kind::directory || st.volume != volume) return std::nullopt;
        }
        const Status st = fs.status(path(relative));
        if (st.kind != Status::Kind::file || st.volume != volume ||
            zip::name_key(st.name) != zip::name_key(name_of(relative)))
            return std::nullopt;
        reachable = true;
        const std::string as_installed = respelled(relative, st.name);
        const auto id = fs.identity(path(as_installed));
        const auto contents = fs.file_contents(path(as_installed));
        if (!id || !contents) return std::nullopt;
        for (const Known::Version& v : versions)
            if (contents->size == v.size && contents->digest == v.hash)
                return Removal{as_installed, contents->size, contents->digest, *id};
        return std::nullopt;
    }

    // The installed file at `relative`, in the way of the release: cleared where it is the
    // installed release's own, unchanged; refused otherwise.
    void clear_file(const std::string& relative, Plan& plan) const {
        const Known::Entry* k = known.find(relative);
        bool reachable = false;
        const auto r = k != nullptr ? removal(relative, k->versions, reachable) : std::nullopt;
        if (!r) in_the_way(relative);
        plan.cleared.push_back(*r);
    }

    // The installed folder at `relative`, where the release has a file: cleared, with every
    // folder in it, where it holds nothing but files of the installed release, unchanged; refused
    // otherwise.
    void clear_folder(const std::string& relative, Plan& plan) const {
        if (known.all().empty())
            in_the_way(relative); // not even an empty folder is known to be the release's
        std::vector<std::string> folders;
        clear_folder_contents(relative, relative, plan, folders);
        plan.removed_folders.insert(plan.removed_folders.end(), folders.rbegin(), folders.rend());
    }

private:
    void clear_folder_contents(const std::string& folder, const std::string& in_the_way_of, Plan& plan,
                               std::vector<std::string>& folders) const {
        const Status st = fs.status(path(folder));
        if (st.kind != Status::Kind::directory || st.volume != volume) in_the_way(in_the_way_of);
        folders.push_back(folder);
        for (const std::string& name : fs.list(path(folder))) {
            const std::string inner = folder + "/" + name;
            const Status s = fs.status(path(inner));
            if (s.kind == Status::Kind::directory) {
                clear_folder_contents(inner, in_the_way_of, plan, folders);
                continue;
            }
            const Known::Entry* k = known.find(inner);
            bool reachable = false;
            const auto r = k != nullptr && s.kind == Status::Kind::file
                               ? removal(inner, k->versions, reachable)
                               : std::nullopt;
            if (!r) in_the_way(in_the_way_of);
            plan.cleared.push_back(*r);
        }
    }
};

Plan make_plan(const Release& release, const Target* target) {
    Plan plan;
    NameSpace names;
    std::map<std::string, std::size_t> file_index; // relative path -> index in plan.files
    const std::u16string reserved = zip::name_key(work_folder_name);
    for (std::size_t i = 0; i < release.entries.size(); ++i) {
        const Release::Entry& e = release.entries[i];
        const std::vector<std::string>& parts = e.components;
        if (!e.directory && parts.empty())
            refuse("Datei " + base::quoted(e.name) +
                   " kann nicht erstellt werden: der Name bezeichnet das Zielverzeichnis");
        const std::string relative = join(parts, parts.size());
        const std::size_t directory_depth = e.directory ? parts.size() : parts.size() - 1;
        if (target) {
            const std::string folder = join(parts, directory_depth);
            zip::check_directory_path(target->path(folder) +
                                          (directory_depth > 0 ? std::string(1, separator()) : ""),
                                      has_drive_designators());
        }
        zip::check_windows_names(parts, e.name);
        if (!parts.empty() && zip::name_key(parts[0]) == reserved)
            refuse("Der Pfad " + base::quoted(e.name) + " ist dem Updater vorbehalten");
        for (std::size_t depth = 1; depth <= directory_depth; ++depth) {
            const std::string d = join(parts, depth);
            if (!names.add(d, true) || !target) continue;
            const std::string path = target->path(d);
            const Status st = target->fs.status(path);
            const bool cleared = std::any_of(plan.cleared.begin(), plan.cleared.end(), [&](const Removal& r) {
                return path_key(r.path) == path_key(d);
            });
            if (st.kind == Status::Kind::none || cleared) {
                plan.directories.push_back(d);
                continue;
            }
            if (st.kind == Status::Kind::file) {
                // A file of the installed release where this one has a folder.
                target->clear_file(d, plan);
                plan.directories.push_back(d);
                continue;
            }
            target->check(path, st, parts[depth - 1], reserved);
            if (names_ignore_case() && st.kind == Status::Kind::directory && st.name != parts[depth - 1])
                plan.recased.push_back({respelled(d, st.name), d});
        }
        if (e.directory) continue;
        const bool first_of_its_name = names.add(relative, false);
        if (e.source == Release::Source::installed) {
            // Kept as it stands: checked against its SHA-256 before anything is decoded.
            if (first_of_its_name) plan.kept.push_back(i);
            continue;
        }
        std::string was;
        if (target) {
            const std::string dest = target->path(relative);
            zip::check_path_length(dest);
            const Status st = target->fs.status(dest);
            if (st.kind == Status::Kind::directory) {
                // A folder of the installed release where this one has a file.
                if (first_of_its_name) target->clear_folder(relative, plan);
            } else if (st.kind == Status::Kind::file) {
                // A link in the file's place is replaced as the link itself, wherever it leads.
                target->check(dest, st, parts.back(), reserved);
                if (names_ignore_case() && st.name != parts.back()) was = respelled(relative, st.name);
            }
        }
        if (first_of_its_name) {
            file_index[relative] = plan.files.size();
            plan.files.push_back({relative, i, was});
        } else { // the same name again: the later entry's content remains, in the earlier one's place
            plan.files[file_index[relative]].entry = i;
        }
    }
    return plan;
}

// Deepest first: a folder after every folder inside it.
void deepest_first(std::vector<std::string>& folders) {
    std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
}

} // namespace

std::u16string path_key(std::string_view path) {
    return names_ignore_case() ? zip::name_key(path) : base::utf8_to_utf16(path);
}

std::string destination_path(const std::string& target, std::string_view relative) {
    std::string path = target;
    path += relative;
    if (separator() != '/')
        for (std::size_t i = target.size(); i < path.size(); ++i)
            if (path[i] == '/') path[i] = separator();
    return path;
}

Plan plan_installation(const Release& release, const std::string& target, FileSystem& fs,
                       const Record* installed) {
    Known known;
    if (installed != nullptr) {
        for (const Record::File& f : installed->files)
            known.add(f);
        for (const Record::File& f : installed->gone)
            known.add(f);
    }
    for (const Record::File& f : release.dropped)
        known.add(f);
    const Target installation{target, fs, fs.status(target + work_folder_name).volume, known};
    Plan plan = make_plan(release, &installation);

    // What the release keeps, by the platform's rules: a file of it, or a folder it names.
    std::set<std::u16string> kept, folders;
    for (const auto& f : plan.files)
        kept.insert(path_key(f.path));
    for (const std::size_t i : plan.kept)
        kept.insert(path_key(join(release.entries[i].components, release.entries[i].components.size())));
    for (const Release::Entry& e : release.entries) {
        const std::size_t depth = e.directory ? e.components.size() : e.components.size() - 1;
        for (std::size_t d = 1; d <= depth; ++d)
            folders.insert(path_key(join(e.components, d)));
    }
    std::set<std::u16string> cleared;
    for (const Removal& r : plan.cleared)
        cleared.insert(path_key(r.path));
    for (const auto& [key, entry] : known.all()) {
        if (kept.count(key) != 0 || folders.count(key) != 0 || cleared.count(key) != 0) continue;
        if (fs.status(installation.path(entry.path)).kind == Status::Kind::none) continue; // gone already
        bool reachable = false;
        if (auto r = installation.removal(entry.path, entry.versions, reachable))
            plan.removals.push_back(std::move(*r));
        else
            (reachable ? plan.changed : plan.unreachable).push_back(entry.path);
    }
    std::set<std::u16string> seen;
    for (const Removal& removed : plan.removals)
        for (std::string_view folder = folder_of(removed.path); !folder.empty(); folder = folder_of(folder)) {
            const std::u16string key = path_key(folder);
            if (folders.count(key) != 0 || !seen.insert(key).second) break;
            plan.emptied.emplace_back(folder);
        }
    deepest_first(plan.emptied);
    return plan;
}

Plan plan_entries(const Release& release) {
    return make_plan(release, nullptr);
}

} // namespace kolbrin::install
