// Linux only.
#include "tools/publish.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "base/failure.hpp"
#include "base/sha256.hpp"
#include "install/plan.hpp"
#include "install/release.hpp"
#include "net/url.hpp"
#include "signature/update_signature.hpp"
#include "tools/delta_maker.hpp"
#include "tools/notes.hpp"
#include "tools/signing.hpp"
#include "tools/web_root.hpp"
#include "update/channels.hpp"
#include "update/settings.hpp"
#include "update/version.hpp"
#include "zip/archive_check.hpp"
#include "zip/names.hpp"
#include "zip/zip_writer.hpp"

namespace kolbrin::tools {
namespace {

namespace fs = std::filesystem;

// MS-DOS date and time of 1980-01-01 00:00, the earliest there is: every release of the same
// files has the same bytes.
constexpr std::uint32_t fixed_time = (((1980 - 1980) << 9 | 1 << 5 | 1) << 16) | 0;

void warn(const std::string& text) {
    std::fprintf(stderr, "update-sign: warning: %s\n", text.c_str());
}

// A stage of the publish (the archive, each delta) as it goes: on a terminal one line rewritten
// with the files done of all, their megabytes and the time so far; elsewhere nothing until the
// stage ends. Each stage ends in one line of its own, with its time.
class StageProgress {
public:
    explicit StageProgress(std::string stage)
        : stage_(std::move(stage)), start_(std::chrono::steady_clock::now()), terminal_(::isatty(1) == 1) {}
    void update(std::size_t files_done, std::size_t files, std::uint64_t bytes_done, std::uint64_t bytes) {
        if (!terminal_) return;
        std::printf("\r%s: %zu of %zu files, %.1f of %.1f MB, %.0f s\x1b[K", stage_.c_str(), files_done,
                    files, megabytes(bytes_done), megabytes(bytes), seconds());
        std::fflush(stdout);
    }
    // The stage's own line (`text`, without its line break), its time added.
    void finish(const std::string& text) {
        if (terminal_) std::printf("\r\x1b[K");
        std::printf("%s, in %.1f s\n", text.c_str(), seconds());
        std::fflush(stdout);
    }

private:
    static double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    std::string stage_;
    std::chrono::steady_clock::time_point start_;
    bool terminal_;
};

// The release folder made into its archive, one file at a time (each read, hashed and deflated,
// then let go), with the release as the deltas see it: its files read again from the folder when
// a frame is made of them. Paths relative to the folder, "/"-separated, sorted; execute bits kept.
struct Made {
    std::string archive;
    Release release;
};

Made archive_of_folder(const fs::path& from, const std::string& version) {
    struct Item {
        std::string name;
        fs::path path;
        bool folder, executable;
    };
    std::vector<Item> items;
    std::error_code error;
    if (!fs::is_directory(from, error)) throw Error{from.string() + " is no folder"};
    for (auto it = fs::recursive_directory_iterator(from, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        const std::string relative = path.lexically_relative(from).generic_string();
        const auto status = it->symlink_status();
        if (fs::is_symlink(status))
            throw Error{relative + " is a symbolic link: an update archive holds files only"};
        if (fs::is_directory(status)) {
            if (fs::is_empty(path))
                items.push_back({relative + "/", path, true, false}); // else made by its files
        } else if (fs::is_regular_file(status)) {
            items.push_back(
                {relative, path, false, (status.permissions() & fs::perms::owner_exec) != fs::perms::none});
        } else {
            throw Error{relative + " is neither a file nor a folder"};
        }
    }
    if (error) throw Error{"cannot read " + from.string() + ": " + error.message()};
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    std::uint64_t bytes = 0, bytes_done = 0;
    std::size_t files = 0, files_done = 0;
    for (const Item& item : items)
        if (!item.folder) {
            ++files;
            bytes += fs::file_size(item.path, error);
        }
    StageProgress progress("archive of " + version);
    Made made;
    zip::ZipWriter writer;
    for (const Item& item : items) {
        progress.update(files_done, files, bytes_done, bytes);
        zip::WriterEntry e;
        e.name = item.name;
        e.made_by = zip::unix_made_by; // Unix, so that the permissions count
        e.external_attributes = zip::unix_attributes(item.folder, item.executable);
        e.modified = fixed_time;
        e.level = 9;
        if (item.folder) {
            e.method = 0;
            made.release.folders.push_back(item.name.substr(0, item.name.size() - 1));
        } else {
            e.data = read_file(item.path.string());
            ReleaseFile file;
            file.path = item.name;
            file.executable = item.executable;
            file.size = e.data.size();
            file.hash = base::sha256(e.data);
            file.load = [path = item.path.string()] { return read_file(path); };
            made.release.files.push_back(std::move(file));
            ++files_done;
            bytes_done += e.data.size();
        }
        writer.add(e);
    }
    made.archive = writer.finish();
    progress.finish("archive of " + version + ": " + std::to_string(files) + " files, " +
                    std::to_string(bytes_done) + " bytes");
    return made;
}

// The kind of each path a release names: true for a folder.
std::map<std::u16string, std::pair<std::string, bool>> kinds_of(const zip::ArchiveLayout& layout) {
    std::map<std::u16string, std::pair<std::string, bool>> kinds;
    for (const zip::ArchiveEntry& e : layout.entries) {
        std::string path;
        for (std::size_t i = 0; i < e.components.size(); ++i) {
            path += (i == 0 ? "" : "/") + e.components[i];
            kinds[zip::name_key(path)] = {path, i + 1 < e.components.size() || e.directory};
        }
    }
    return kinds;
}

// A path that is a file in one release and a folder in the other: the updater replaces it only
// where the installed one is as the earlier release had it.
void warn_of_kind_changes(const zip::ArchiveLayout& layout, const Published& earlier) {
    try {
        const MappedFile file(earlier.archive.string());
        const auto before = kinds_of(zip::examine_archive(file.bytes()));
        for (const auto& [key, now] : kinds_of(layout)) {
            const auto it = before.find(key);
            if (it != before.end() && it->second.second != now.second)
                warn(
                    now.first + " is a " + (now.second ? "folder" : "file") + " here and was a " +
                    (it->second.second ? "folder" : "file") + " in " + earlier.text +
                    ": the updater replaces it only where the installation has it unchanged, and refuses the "
                    "update otherwise");
        }
    } catch (const base::Failure&) {
    } catch (const Error&) {
    }
}

// The deltas to `o.version` from the `o.deltas` highest earlier releases under the web root whose
// archives a trusted key signed (others are skipped with a warning and take no place among them),
// as kb/V/from/I.zip, and as kb/V/from/I.pe.zip where frames that understand executables make it
// smaller; the folder is made anew, so that a release published again has only its new
// deltas. Each earlier archive is mapped, not read into memory, and its files decoded when a frame
// needs them.
void publish_deltas(const PublishOptions& o, const std::vector<Published>& earlier, const Release& release,
                    EVP_PKEY* key, const std::string& setting, std::size_t full_size) {
    const fs::path from_folder = fs::path(o.web_root) / "kb" / o.version / "from";
    std::error_code error;
    fs::remove_all(from_folder, error);
    if (error) throw Error{"cannot clear " + from_folder.string() + ": " + error.message()};
    if (o.deltas == 0 || earlier.empty()) return;
    // Earlier archives serve as bases only when a key the build trusts signed them (the signing
    // key's own public half where the build trusts none).
    std::string trusted_setting = update::trusted_update_keys();
    if (trusted_setting.empty()) trusted_setting = setting;
    const auto trusted = signature::parse_public_keys(trusted_setting);
    const FrameOptions options{.level = o.delta_level,
                               .threads =
                                   static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
    fs::create_directories(from_folder, error);
    if (error) throw Error{"cannot make the folder " + from_folder.string()};
    int verified = 0;
    for (const Published& e : earlier) {
        if (verified == o.deltas) break;
        const MappedFile file(e.archive.string());
        Release base;
        try {
            const zip::ArchiveLayout layout =
                signature::check_update_signature(e.text, file.bytes(), *trusted);
            base = release_of_archive(file.bytes(), layout);
        } catch (const base::Failure& f) {
            warn("no delta from " + e.text + ": " + e.archive.string() + ": " + f.message());
            continue;
        }
        ++verified;
        file.release_pages();
        StageProgress progress("delta from " + e.text);
        const Deltas deltas = make_deltas(
            release, o.version, base, e.text, options, o.executable_deltas,
            [&](const DeltaProgress& p) { progress.update(p.files_done, p.files, p.bytes_done, p.bytes); });
        progress.finish("deltas from " + e.text + " made");
        const auto write = [&](const std::string& delta, unsigned format) {
            const char* kind = format == 2 ? "delta (executables)" : "delta";
            if (delta.size() * 10 >= full_size * 9) {
                std::printf("no %s from %s: %zu bytes, not below 90 %% of the full archive\n", kind,
                            e.text.c_str(), delta.size());
                return;
            }
            const std::string signed_delta =
                signed_for(key, signature::delta_subject(o.version, e.text, format), delta, "the delta");
            try {
                signature::check_delta_signature(o.version, e.text,
                                                 {signed_delta.data(), signed_delta.size()},
                                                 *signature::parse_public_keys(setting), format);
            } catch (const base::Failure& f) {
                throw Error{"the delta's signature does not verify: " + f.message()};
            }
            const fs::path target = from_folder / (e.text + (format == 2 ? ".pe.zip" : ".zip"));
            write_file_atomically(target.string(), signed_delta);
            std::printf("%s from %s: %s, %zu bytes (%.1f %% of the full archive)\n", kind, e.text.c_str(),
                        target.string().c_str(), signed_delta.size(),
                        100.0 * static_cast<double>(signed_delta.size()) / static_cast<double>(full_size));
        };
        write(deltas.patches, 1);
        if (deltas.executables) write(*deltas.executables, 2);
    }
}

} // namespace

void publish(const PublishOptions& o) {
    // The version text: one the updater parses, and one that stands in the archive's URL as it is.
    update::VersionNumber version;
    try {
        version = update::parse_version_number(o.version);
    } catch (const base::Failure& f) {
        throw Error{"the updater cannot read the version: " + f.message()};
    }
    if (net::percent_encode_segment(o.version) != o.version || o.version == ".")
        throw Error{"the version text \"" + o.version + "\" cannot stand in a URL path as it is"};
    const fs::path root(o.web_root);
    const fs::path newest_path = root / "kb" / "newest";
    const bool stable = o.channel == update::stable_channel;
    // What the channel names now: stable's version document, another channel's statement.
    const fs::path published_path =
        stable ? newest_path : root / update::channel_statement_path(o.channel).substr(1);
    std::error_code error;
    if (fs::exists(published_path, error)) {
        std::string published = read_file(published_path.string());
        if (!stable) {
            const auto current = update::parse_release_statement(published);
            published = current ? current->version : std::string("?");
        }
        std::string why;
        try {
            if (!update::update_offered(update::parse_version_number(published), version))
                why = "version " + o.version + " is not greater than the published " + published +
                      " by the updater's comparison: versions compare as decimal numbers (1.10 is 1.1, lower "
                      "than 1.9),"
                      " so no installed " +
                      published + " would be offered it";
        } catch (const base::Failure& f) {
            why = "the published version document cannot be read by the updater: " + f.message();
        }
        if (!why.empty() && !o.force) throw Error{why + " (--force publishes anyway)"};
        if (!why.empty()) warn(why);
    }

    // The notes, checked before anything is written.
    std::optional<std::vector<std::string>> notes;
    if (!o.notes_file.empty()) notes = read_notes_file(o.notes_file);

    // The archive, examined once and checked as the updater checks it before it installs anything.
    Made made = archive_of_folder(o.from, o.version);
    const std::span<const char> bytes(made.archive.data(), made.archive.size());
    zip::ArchiveLayout layout;
    try {
        layout = zip::examine_archive(bytes);
        zip::check_entries(bytes, layout);
        install::plan_entries(install::release_of(bytes, layout, o.version));
    } catch (const base::Failure& f) {
        throw Error{"the updater would refuse this archive: " + f.message()};
    }
    const bool has_main_program =
        std::any_of(made.release.files.begin(), made.release.files.end(), [](const ReleaseFile& f) {
            return zip::name_key(f.path) == zip::name_key("kolbrin.exe");
        });
    if (!has_main_program) warn(o.from + " has no kolbrin.exe at its top: the updater starts that file");
    const std::vector<Published> earlier = releases_below(root, version, o.version);
    if (!earlier.empty()) warn_of_kind_changes(layout, earlier.front());

    // Signed, and the signature checked with the key's public half: the entries stand where the
    // examination found them, before the comment the signature took.
    Key key = load_private_key(o.key);
    const std::string setting = public_key_setting(key.get());
    const Key statement_key =
        o.statement_key.empty() ? Key(nullptr, EVP_PKEY_free) : load_private_key(o.statement_key);
    const std::size_t entries = layout.entries.size();
    std::string signed_bytes = signed_for(key.get(), signature::full_archive_subject(o.version),
                                          std::move(made.archive), "the archive");
    try {
        const std::size_t signed_end = signature::verify_update_signature(
            o.version, {signed_bytes.data(), signed_bytes.size()}, *signature::parse_public_keys(setting));
        signature::check_signed_extent(layout, signed_end);
    } catch (const base::Failure& f) {
        throw Error{"the signature does not verify: " + f.message()};
    }

    // The archive first, then the deltas, then the notes naming their sizes, then the statement and
    // the document that point at them: an interruption never leaves kb/release or kb/newest naming
    // a missing or partial archive.
    const fs::path folder = root / "kb" / o.version;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) throw Error{"cannot make the folder " + folder.string()};
    write_file_atomically((folder / "update.zip").string(), signed_bytes);
    const std::size_t full_size = signed_bytes.size();
    std::string().swap(signed_bytes); // the deltas need only its size
    publish_deltas(o, earlier, made.release, key.get(), setting, full_size);
    publish_notes(root, o.version, statement_key ? statement_key.get() : key.get(), notes, o.important);
    publish_statement(root, o.version, statement_key ? statement_key.get() : key.get(), o.statement,
                      o.channel);
    if (stable) write_file_atomically(newest_path.string(), o.version);
    std::printf(
        "published version %s: %s, %zu bytes, %zu entries\nsigned by the key KOLBRIN_UPDATE_PUBLIC_KEYS=%s\n",
        o.version.c_str(), (folder / "update.zip").string().c_str(), full_size, entries, setting.c_str());
}

} // namespace kolbrin::tools
