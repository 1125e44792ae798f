// Linux only (libzstd's compressor).
#include "tools/delta_maker.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <zstd.h>

#include "base/failure.hpp"
#include "base/sha256.hpp"
#include "delta/frame.hpp"
#include "delta/manifest.hpp"
#include "install/plan.hpp"
#include "zip/archive_check.hpp"
#include "zip/entry_decoder.hpp"
#include "zip/names.hpp"
#include "zip/zip_writer.hpp"

namespace kolbrin::tools {
namespace {

std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) { return path.substr(path.rfind('/') + 1); }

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
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

void check(std::size_t code) {
    if (ZSTD_isError(code)) throw base::Failure(std::string("zstd: ") + ZSTD_getErrorName(code));
}

} // namespace

Release release_of_archive(std::span<const char> archive) {
    const zip::ArchiveLayout layout = zip::examine_archive(archive);
    const install::Release planned = install::release_of(archive, layout, "");
    const install::Plan plan = install::plan_entries(planned);
    Release release;
    zip::DecoderWorkspace space;
    std::set<std::string> parents;
    for (const install::PlannedFile& f : plan.files) {
        const install::Release::Entry& entry = planned.entries[f.entry];
        ReleaseFile file{f.path, {}, entry.executable};
        zip::decode_entry(
            archive, layout.entries[entry.archive_entry], space,
            [&](const char* data, std::size_t size) { file.data.append(data, size); }, [&] { file.data.clear(); });
        for (std::string_view folder = folder_of(f.path); !folder.empty(); folder = folder_of(folder))
            parents.emplace(folder);
        release.files.push_back(std::move(file));
    }
    for (const std::string& folder : plan.directories)
        if (parents.count(folder) == 0) release.folders.push_back(folder);
    return release;
}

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
        if (folder_of(f.path) != folder || extension_of(other) != extension_of(name) || without_digits(other) != shape)
            continue;
        const std::size_t prefix = common_prefix(other, name);
        if (best == nullptr || prefix > best_prefix) {
            best = &f;
            best_prefix = prefix;
        }
    }
    return best;
}

std::string make_frame(std::string_view base, std::string_view file, const FrameOptions& options) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) throw base::Failure(base::message_out_of_memory);
    ZSTD_CCtx* c = cctx.get();
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options.level));
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0)); // the manifest's SHA-256 checks the file
    if (options.threads > 0) check(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, options.threads));
    if (!base.empty()) {
        // The window reaches back over the whole base: what the decoder allows, no more.
        check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                                     static_cast<int>(delta::window_log_bound(base.size(), file.size()))));
        check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1));
        check(ZSTD_CCtx_refPrefix(c, base.data(), base.size()));
    }
    check(ZSTD_CCtx_setPledgedSrcSize(c, file.size()));
    std::string frame(ZSTD_compressBound(file.size()), '\0');
    const std::size_t size = ZSTD_compress2(c, frame.data(), frame.size(), file.data(), file.size());
    check(size);
    frame.resize(size);
    return frame;
}

std::string make_delta(const Release& release, std::string_view version, const Release& earlier,
                       std::string_view from, const FrameOptions& options) {
    delta::Manifest manifest;
    manifest.version = version;
    manifest.from = from;
    manifest.folders = release.folders;
    std::vector<zip::WriterEntry> entries(1);
    std::set<std::u16string> kept;
    for (const ReleaseFile& f : release.files) {
        kept.insert(zip::name_key(f.path));
        delta::Manifest::File line;
        line.path = f.path;
        line.size = f.data.size();
        line.executable = f.executable;
        line.hash = base::sha256(f.data);
        const ReleaseFile* b = choose_base(f.path, earlier);
        if (b != nullptr && b->path == f.path && b->data == f.data && b->executable == f.executable) {
            line.source = delta::Manifest::Source::same;
            manifest.files.push_back(std::move(line));
            continue;
        }
        std::string frame = make_frame({}, f.data, options);
        line.source = delta::Manifest::Source::whole;
        if (b != nullptr) {
            std::string patch = make_frame(b->data, f.data, options);
            if (patch.size() < frame.size()) {
                frame = std::move(patch);
                line.source = delta::Manifest::Source::patch;
                line.base_path = b->path;
                line.base_hash = base::sha256(b->data);
            }
        }
        zip::WriterEntry e;
        e.name = f.path;
        e.method = 0;
        e.data = std::move(frame);
        entries.push_back(std::move(e));
        manifest.files.push_back(std::move(line));
    }
    for (const ReleaseFile& f : earlier.files)
        if (kept.count(zip::name_key(f.path)) == 0) manifest.gone.push_back({f.path, f.data.size(), base::sha256(f.data)});
    entries[0].name = std::string(delta::manifest_entry_name);
    entries[0].data = delta::format_manifest(manifest);
    entries[0].level = 9;
    return zip::write_zip(entries);
}

} // namespace kolbrin::tools
