// Portable code only.
#include "app/kept_download.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "install/file_system.hpp"
#include "install/kept_files.hpp"
#include "install/names.hpp"

namespace kolbrin::app {
namespace {

// A version text as a part of a file name: letters, digits, ".", "-" and "_", not beginning with a
// ".", at most 64 characters.
// What a kept download leaves free on its volume at the least.
constexpr std::uint64_t keep_free = std::uint64_t{64} << 20;

// Keeps one download between runs under a name that alone tells its version, base and format, so
// no separate index can disagree with the folder. held() compares the entries with the names
// file_name() builds, take() reads the one it reported, and keep() puts a new one in its place. A
// version text refused here gives an empty name, which matches no entry in held() and ends keep()
// early, so such a text never becomes part of a path there.
bool fits_a_name(const std::string& text) {
    if (text.empty() || text.size() > 64 || text.front() == '.') return false;
    for (const char c : text) {
        const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '-' || c == '_';
        if (!fits) return false;
    }
    return true;
}

} // namespace

KeptDownload::KeptDownload(RunContext& run, std::string work_folder, std::string version,
                           std::string installed)
    : run_(run), work_folder_(std::move(work_folder)), version_(std::move(version)),
      installed_(std::move(installed)) {}

// `installed` is checked only for a delta, since the full archive's name leaves it out: 1.5 from
// 1.4 gives "1.5-from-1.4.delta2" in format 2, and "1.5.zip" in format 0 whatever `installed`
// holds.
std::string KeptDownload::file_name(const std::string& version, const std::string& installed,
                                    unsigned format) {
    if (!fits_a_name(version) || (format != 0 && !fits_a_name(installed))) return {};
    if (format == 0) return version + ".zip";
    return version + "-from-" + installed + ".delta" + std::to_string(format);
}

std::string KeptDownload::folder() const {
    return work_folder_ + install::separator() + install::names::kept_download;
}

// A failed deletion is logged and not thrown, so the loops that call this go on to the next entry,
// and the file may still be there afterwards.
void KeptDownload::remove(const std::string& name, const std::string& why) {
    const std::string path = folder() + install::separator() + name;
    try {
        run_.files.remove_file(path);
        run_.log.line("Aufbewahrter Download " + base::quoted(name) + " gelöscht: " + why);
    } catch (const base::Failure& f) {
        run_.log.line("Aufbewahrter Download " + base::quoted(name) +
                      " lässt sich nicht löschen: " + f.message());
    }
}

std::optional<unsigned> KeptDownload::held() {
    using Kind = install::Status::Kind;
    const Kind kind = run_.files.status(folder()).kind;
    if (kind == Kind::none) return std::nullopt;
    if (kind != Kind::directory) {
        // Not the updater's folder: whatever stands there is not used, nor followed.
        run_.log.line("Der Ordner für aufbewahrte Downloads ist keiner und wird nicht verwendet");
        return std::nullopt;
    }
    std::optional<unsigned> found;
    for (const std::string& name : run_.files.list(folder())) {
        std::optional<unsigned> format;
        // The name is compared whole, never parsed: a leftover "1.5.zip.new" equals none of the
        // three names and is deleted below.
        for (const unsigned f : {0u, 1u, 2u})
            if (name == file_name(version_, installed_, f)) format = f;
        // The first match in listing order wins; a later one of another format is deleted even if
        // it would serve too.
        if (format && !found &&
            run_.files.status(folder() + install::separator() + name).kind == Kind::file) {
            found = format;
            continue;
        }
        remove(name, format ? "ein zweiter" : "nicht für Version " + version_ + " von " + installed_);
    }
    return found;
}

// Expects the format that held() returned. A file that is missing, unreadable or over `limit`
// gives the same nullopt, and the entry is removed so that the next run does not meet it again.
std::optional<std::string> KeptDownload::take(unsigned format, std::uint64_t limit) {
    const std::string name = file_name(version_, installed_, format);
    install::KeptFiles kept(run_.files, folder());
    std::optional<std::string> bytes = kept.read(name, limit);
    if (!bytes) remove(name, "nicht lesbar oder größer als erlaubt");
    return bytes;
}

void KeptDownload::keep(unsigned format, std::span<const char> archive) {
    const std::string name = file_name(version_, installed_, format);
    if (name.empty()) {
        run_.log.line("Der Download wird nicht aufbewahrt: die Versionsangabe taugt nicht als Dateiname");
        return;
    }
    try {
        if (run_.files.status(folder()).kind == install::Status::Kind::none)
            run_.files.create_directory(folder());
        else if (!run_.files.is_directory(folder()))
            throw base::Failure("kein Ordner: " + folder());
        // Runs before the space check, so what the old download took up counts as free again. It
        // also means the old one is gone even if the new one then does not fit: an archive of 100
        // MiB needs 164 MiB free.
        for (const std::string& other : run_.files.list(folder())) // only one is kept
            if (other != name) remove(other, "ersetzt durch den neuen Download");
        // It must fit beside the preparation, which has had its share of the space already.
        if (run_.files.free_space(folder()) < archive.size() + keep_free)
            throw base::Failure("nicht genügend freier Speicherplatz neben der Vorbereitung");
        // Written, not made durable: whatever a crash leaves of it is verified at the next start
        // like any download, and deleted where it does not serve.
        const std::string path = folder() + install::separator() + name, fresh = path + ".new";
        // The loop above has already tried to delete a leftover of this name, but remove() hides a
        // failure. Here a failure reaches the catch below and ends the attempt.
        if (run_.files.status(fresh).kind != install::Status::Kind::none) run_.files.remove_file(fresh);
        auto file = run_.files.create_file(fresh, false, "");
        file->write(archive.data(), archive.size());
        file->close(false);
        // The final name appears only after the write and the close went through. A failure before
        // this leaves at most the ".new" file, which held() does not take for a download.
        run_.files.rename(fresh, path);
        run_.log.line("Download aufbewahrt: " + name);
    } catch (const base::Failure& f) {
        // Nothing is passed on to the caller, which cannot tell from the call whether the download
        // was kept.
        run_.log.line("Der Download kann nicht aufbewahrt werden: " + f.message());
    }
}

// The folder is tested first, so one that was never made gives an empty list.
std::vector<std::string> KeptDownload::names_in(RunContext& run, const std::string& work_folder) {
    const std::string folder = work_folder + install::separator() + install::names::kept_download;
    return run.files.is_directory(folder) ? run.files.list(folder) : std::vector<std::string>{};
}

void KeptDownload::drop_all(RunContext& run, const std::string& work_folder, const std::string& why) {
    // The empty version texts do no harm, because only folder() and remove() are used and neither
    // builds a name from them. Every entry goes, whatever it is called.
    KeptDownload kept(run, work_folder, "", "");
    if (!run.files.is_directory(kept.folder())) return;
    for (const std::string& name : run.files.list(kept.folder()))
        kept.remove(name, why);
}

} // namespace kolbrin::app
