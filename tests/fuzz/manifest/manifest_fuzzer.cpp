// libFuzzer target: a delta's manifest is read as outside input. Whatever it holds, a manifest
// that parses names only paths an installation may hold, each once, no gone path the release
// keeps, and reads back the same once written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "delta/manifest.hpp"
#include "zip/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin;
    const auto manifest = delta::parse_manifest({reinterpret_cast<const char*>(data), size});
    if (!manifest) return 0;
    auto plain = [](const std::string& path) {
        return zip::is_plain_relative_path(path) &&
               zip::name_key(path.substr(0, path.find('/'))) != zip::name_key(".kolbrin-update");
    };
    std::set<std::u16string> paths;
    for (const auto& f : manifest->files)
        if (!plain(f.path) || !paths.insert(zip::name_key(f.path)).second ||
            ((f.source == delta::Manifest::Source::patch ||
              f.source == delta::Manifest::Source::executable) &&
             !plain(f.base_path)) ||
            (f.source == delta::Manifest::Source::executable && manifest->format != 2))
            std::abort();
    for (const auto& folder : manifest->folders)
        if (!plain(folder) || !paths.insert(zip::name_key(folder)).second) std::abort();
    for (const auto& g : manifest->gone)
        if (!plain(g.path) || paths.count(zip::name_key(g.path)) != 0) std::abort();
    for (std::string_view text : {manifest->version, manifest->from})
        for (unsigned char c : text)
            if (c < 0x20) std::abort();
    if (delta::parse_manifest(delta::format_manifest(*manifest)) != manifest) std::abort();
    return 0;
}
