// Linux only (libzstd's compressor).
#include "tools/delta_maker.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_set>

#include "base/failure.hpp"
#include "base/ordered_tasks.hpp"
#include "base/sha256.hpp"
#include "delta/frame.hpp"
#include "delta/manifest.hpp"
#include "install/plan.hpp"
#include "tools/executable_delta.hpp"
#include "zip/archive_check.hpp"
#include "zip/entry_decoder.hpp"
#include "zip/names.hpp"
#include "zip/zip_writer.hpp"

namespace kolbrin::tools {
namespace {

// Turns two releases into one delta archive: a manifest and, for each changed or new file, one
// zstd frame. A published archive first becomes a Release whose files carry size, hash and a
// loader instead of their bytes. make_delta then pairs each file with a base through choose_base,
// estimates with shared_share how much the two have in common, and lets make_frame build a patch,
// a whole frame or both. The frames are made in parallel, each task writing only to its own slot
// and its own manifest line, and are zipped in manifest order once all are done.
std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    return path.substr(path.rfind('/') + 1);
}

std::string_view extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string without_digits(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c < '0' || c > '9') out += c;
    return out;
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

// What the frames being made may hold at once, shared by the threads that make them: a task takes
// its share before it reads its file and gives it back when it ends, waiting while too little is
// left (a task runs alone when its share is beyond the whole budget). So many cores cannot mean so
// many compressors of a hundred megabytes each.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t bytes) : left_(bytes), whole_(bytes) {}
    class Share {
    public:
        Share(MemoryBudget& budget, std::uint64_t bytes)
            : budget_(budget), bytes_(std::min(bytes, budget.whole_)) {
            std::unique_lock lock(budget_.mutex_);
            budget_.freed_.wait(lock, [&] { return budget_.left_ >= bytes_; });
            budget_.left_ -= bytes_;
        }
        ~Share() {
            {
                const std::lock_guard lock(budget_.mutex_);
                budget_.left_ += bytes_;
            }
            budget_.freed_.notify_all();
        }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

    private:
        MemoryBudget& budget_;
        std::uint64_t bytes_;
    };

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t left_, whole_;
};

// About what a task holds: its file and base, a level-19 compressor's tables and window, and, for
// a frame that understands executables, the projection, the transform, their fields and the
// check's rebuild.
std::uint64_t task_memory(std::uint64_t file, std::uint64_t base, bool projection, unsigned workers) {
    constexpr std::uint64_t compressor = 96 << 20;
    return compressor * workers + 2 * (file + base) + (projection ? 6 * file : 0);
}

} // namespace

Release release_of_archive(std::span<const char> archive, const zip::ArchiveLayout& examined) {
    // The layout goes with the release, in the loaders of its files.
    const auto layout = std::make_shared<const zip::ArchiveLayout>(examined);
    const install::Release planned = install::release_of(archive, *layout, "");
    const install::Plan plan = install::plan_entries(planned);
    Release release;
    // One workspace serves the whole loop here; the loaders below make their own, since they can
    // run on several threads at once.
    zip::DecoderWorkspace space;
    std::set<std::string> parents;
    for (const install::PlannedFile& f : plan.files) {
        const install::Release::Entry& entry = planned.entries[f.entry];
        // Two steps of indexing: the planned file points at a release entry, and that entry points
        // at its place in the archive layout.
        const std::size_t index = entry.archive_entry;
        ReleaseFile file;
        file.path = f.path;
        file.executable = entry.executable;
        base::Sha256 hash;
        std::uint64_t size = 0;
        zip::decode_entry(
            archive, layout->entries[index], space,
            [&](const char* data, std::size_t n) {
                hash.update(data, n);
                size += n;
            },
            [&] {
                // Drops what has been delivered so far, so that hash and size cover only the bytes
                // that come after the restart.
                hash = base::Sha256();
                size = 0;
            });
        file.size = size;
        file.hash = hash.finish();
        // The span is captured, not the bytes behind it, while the shared layout stays alive as
        // long as any loader does.
        file.load = [archive, layout, index] {
            std::string data;
            zip::DecoderWorkspace own;
            zip::decode_entry(
                archive, layout->entries[index], own,
                [&](const char* d, std::size_t n) { data.append(d, n); }, [&] { data.clear(); });
            return data;
        };
        // Records every ancestor of the file: "a/b/c.txt" adds "a/b", then "a", and the empty
        // folder of "a" ends the loop.
        for (std::string_view folder = folder_of(f.path); !folder.empty(); folder = folder_of(folder))
            parents.emplace(folder);
        release.files.push_back(std::move(file));
    }
    // A folder that some file lies in is implied by that file's path, so only the others are
    // listed.
    for (const std::string& folder : plan.directories)
        if (parents.count(folder) == 0) release.folders.push_back(folder);
    return release;
}

// Two passes: an equal name key wins outright, and only then are similar names in the same folder
// compared. The result points into earlier.files, so that vector must stay unchanged while the
// pointer is used.
const ReleaseFile* choose_base(std::string_view path, const Release& earlier) {
    const std::u16string key = zip::name_key(path);
    for (const ReleaseFile& f : earlier.files)
        if (zip::name_key(f.path) == key) return &f;
    const std::string_view folder = folder_of(path), name = name_of(path);
    const std::string shape = without_digits(name);
    const ReleaseFile* best = nullptr;
    std::size_t best_prefix = 0;
    for (const ReleaseFile& f : earlier.files) {
        const std::string_view other = name_of(f.path);
        // The extension test is not covered by the digit-free one: "x.7z" and "x.8z" both reduce
        // to "x.z" but differ in extension.
        if (folder_of(f.path) != folder || extension_of(other) != extension_of(name) ||
            without_digits(other) != shape)
            continue;
        const std::size_t prefix = common_prefix(other, name);
        // For "lib-8.17.3.dll", "lib-8.17.2.dll" shares 9 characters and beats "lib-8.16.3.dll"
        // with 7. The null test admits a first candidate that shares none, and on a tie the
        // earlier one stays.
        if (best == nullptr || prefix > best_prefix) {
            best = &f;
            best_prefix = prefix;
        }
    }
    return best;
}

namespace {

// A content-defined sample of bytes: a rolling "gear" hash over the last 64 bytes, sampled where
// its low bits are zero (about every 256 bytes), so that the same content gives the same samples
// wherever it stands.
template <class Sample> void for_each_sample(std::string_view bytes, Sample sample) {
    // Built once per instantiation, from fixed constants, so the separate instantiations for base
    // and file get equal tables and their samples can be compared.
    static const auto gear = [] {
        std::array<std::uint64_t, 256> table{};
        std::uint64_t x = 0x9E3779B97F4A7C15u;
        for (auto& g : table) { // splitmix64
            x += 0x9E3779B97F4A7C15u;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            g = z ^ (z >> 31);
        }
        return table;
    }();
    std::uint64_t h = 0;
    for (const char c : bytes) {
        // Each step shifts older bytes up by one bit, so a byte is gone after 64 steps. The low
        // eight bits depend on the last eight bytes alone: those decide whether a place is
        // sampled, while the full value stands for up to 64 bytes. The cast keeps bytes above 127
        // from becoming negative indices.
        h = (h << 1) + gear[static_cast<unsigned char>(c)];
        if ((h & 0xFF) == 0) sample(h);
    }
}

} // namespace

double shared_share(std::string_view base, std::string_view file) {
    std::unordered_set<std::uint64_t> in_base;
    for_each_sample(base, [&](std::uint64_t h) { in_base.insert(h); });
    std::size_t samples = 0, shared = 0;
    for_each_sample(file, [&](std::uint64_t h) {
        ++samples;
        // Adds 0 or 1, so a sample repeated in the file counts each time: 200 samples of which 50
        // are in the base give 0.25.
        shared += in_base.count(h);
    });
    // A file too short to yield a sample would otherwise divide zero by zero.
    return samples == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(samples);
}

Deltas make_deltas(const Release& release, std::string_view version, const Release& earlier,
                   std::string_view from, const FrameOptions& options, bool executables,
                   const std::function<void(const DeltaProgress&)>& progress) {
    // A patch that shares this much of its file with its base is smaller than the file's whole
    // frame in practice; one that shares less than the other bound gains nothing from its base.
    constexpr double patch_only = 0.5, whole_only = 0.02;
    constexpr std::size_t small_file = 64 << 10;
    delta::Manifest manifest;
    manifest.version = version;
    manifest.from = from;
    manifest.folders = release.folders;
    std::set<std::u16string> kept;
    struct Task {
        std::size_t file; // in the manifest
        const ReleaseFile* source;
        const ReleaseFile* base;
        bool projection = false; // the frame that understands executables; else the plain one
    };
    std::vector<Task> tasks;
    for (const ReleaseFile& f : release.files) {
        kept.insert(zip::name_key(f.path));
        delta::Manifest::File line;
        line.path = f.path;
        line.size = f.size_of();
        line.executable = f.executable;
        line.hash = f.hash_of();
        const ReleaseFile* b = choose_base(f.path, earlier);
        if (b != nullptr && b->path == f.path && b->size_of() == line.size && b->hash_of() == line.hash &&
            b->executable == f.executable) {
            line.source = delta::Manifest::Source::same;
        } else {
            tasks.push_back({manifest.files.size(), &f, b});
            // Beside the plain frame, on a thread of its own: the frame that understands
            // executables, where there is a base to project.
            if (executables && b != nullptr && line.size <= delta::max_executable_size)
                tasks.push_back({manifest.files.size(), &f, b, true});
            line.source = delta::Manifest::Source::whole;
        }
        manifest.files.push_back(std::move(line));
    }
    for (const ReleaseFile& f : earlier.files)
        if (kept.count(zip::name_key(f.path)) == 0)
            manifest.gone.push_back({f.path, f.size_of(), f.hash_of()});

    // Each frame on a thread of its own (zstd's workers would make a patch without its base past
    // their first job; only a large file's whole frame has workers of its own), the file's bytes
    // and its base's read for it and gone with it.
    const FrameOptions one_thread{.level = options.level, .threads = 0};
    const FrameOptions whole_frame{.level = options.level, .threads = options.threads}; // its workers
    std::vector<std::string> frames(manifest.files.size());
    // The frames that understand executables, where they rebuild their files.
    std::vector<std::optional<ExecutableFrame>> projected(manifest.files.size());
    std::vector<std::atomic<int>> tasks_left(manifest.files.size());
    for (const Task& task : tasks)
        tasks_left[task.file].fetch_add(1, std::memory_order_relaxed);
    std::atomic<std::size_t> files_done{0};
    std::atomic<std::uint64_t> bytes_done{0};
    MemoryBudget budget(frames_memory);
    auto make = [&](std::size_t t, unsigned, const base::TaskControl&) {
        const Task& task = tasks[t];
        const MemoryBudget::Share share(
            budget, task_memory(task.source->size_of(), task.base != nullptr ? task.base->size_of() : 0,
                                task.projection,
                                task.projection ? 1 : whole_frame_workers(task.source->size_of(), options)));
        struct Done { // a file counted once its last task ends, however it ends
            std::atomic<int>& left;
            std::atomic<std::size_t>& files;
            std::atomic<std::uint64_t>& bytes;
            std::uint64_t size;
            ~Done() {
                if (left.fetch_sub(1, std::memory_order_relaxed) != 1) return;
                files.fetch_add(1, std::memory_order_relaxed);
                bytes.fetch_add(size, std::memory_order_relaxed);
            }
        } done{tasks_left[task.file], files_done, bytes_done, task.source->size_of()};
        const std::string file = task.source->bytes();
        const delta::Manifest::File& line = manifest.files[task.file];
        // Read again from where it lies: it must still be what the manifest says.
        if (task.source->load && (file.size() != line.size || base::sha256(file) != line.hash))
            throw base::Failure(line.path + " changed while the delta was made");
        if (task.base == nullptr) {
            frames[task.file] = make_frame({}, file, whole_frame);
            return;
        }
        const std::string base = task.base->bytes();
        if (task.projection) {
            projected[task.file] = make_executable_frame(base, file, one_thread);
            return;
        }
        // The plain frame: a patch, or the whole file's where that is the smaller.
        [&] {
            // A small file's frames cost little either way, and its samples are too few to go by.
            const double share =
                file.size() < small_file ? (patch_only + whole_only) / 2 : shared_share(base, file);
            std::string frame = share >= whole_only ? make_frame(base, file, one_thread) : std::string();
            if (share < patch_only) {
                std::string whole = make_frame({}, file, whole_frame);
                if (frame.empty() || whole.size() <= frame.size()) {
                    frames[task.file] = std::move(whole);
                    return;
                }
            }
            frames[task.file] = std::move(frame);
            delta::Manifest::File& patched = manifest.files[task.file];
            patched.source = delta::Manifest::Source::patch;
            patched.base_path = task.base->path;
            patched.base_hash = task.base->hash_of();
        }();
    };
    // The largest first, so that the threads end close together.
    std::vector<std::size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return tasks[a].source->size_of() > tasks[b].source->size_of();
    });
    DeltaProgress so_far;
    for (const Task& task : tasks)
        if (!task.projection) {
            ++so_far.files;
            so_far.bytes += task.source->size_of();
        }
    const auto report = [&] {
        if (!progress) return;
        so_far.files_done = files_done.load(std::memory_order_relaxed);
        so_far.bytes_done = bytes_done.load(std::memory_order_relaxed);
        progress(so_far);
    };
    base::OrderedTasks::run(order, static_cast<unsigned>(std::max(0, options.threads)), make, report,
                            std::chrono::milliseconds(100));
    // An executable's frame serves only where it is the smaller.
    for (std::size_t k = 0; k < projected.size(); ++k)
        if (projected[k] && projected[k]->cost() >= frames[k].size()) projected[k].reset();

    const auto archive = [&](const delta::Manifest& m, const std::function<std::string(std::size_t)>& data) {
        std::vector<zip::WriterEntry> entries(1);
        entries[0].name = std::string(delta::manifest_entry_name);
        entries[0].data = delta::format_manifest(m);
        entries[0].level = 9;
        for (const Task& task : tasks) {
            if (task.projection) continue;
            zip::WriterEntry e;
            e.name = m.files[task.file].path;
            e.method = 0;
            e.data = data(task.file);
            entries.push_back(std::move(e));
        }
        return zip::write_zip(entries);
    };
    Deltas out;
    const bool gained =
        std::any_of(projected.begin(), projected.end(), [](const auto& p) { return p.has_value(); });
    if (gained) {
        delta::Manifest m = manifest;
        m.format = 2;
        for (std::size_t k = 0; k < m.files.size(); ++k) {
            if (!projected[k]) continue;
            const ExecutableFrame& p = *projected[k];
            const Task& task =
                *std::find_if(tasks.begin(), tasks.end(), [k](const Task& t) { return t.file == k; });
            delta::Manifest::File& line = m.files[k];
            line.source = delta::Manifest::Source::executable;
            line.base_path = task.base->path;
            line.base_hash = task.base->hash_of();
            line.transformed_hash = p.transformed_hash;
            line.image_base = p.new_base;
            line.map_size = p.map.size();
            line.left_size = p.left.size();
        }
        out.executables = archive(m, [&](std::size_t k) {
            return projected[k] ? projected[k]->map + projected[k]->left + projected[k]->frame : frames[k];
        });
    }
    out.patches = archive(manifest, [&](std::size_t k) { return std::move(frames[k]); });
    return out;
}

std::string make_delta(const Release& release, std::string_view version, const Release& earlier,
                       std::string_view from, const FrameOptions& options) {
    return make_deltas(release, version, earlier, from, options, false).patches;
}

} // namespace kolbrin::tools
