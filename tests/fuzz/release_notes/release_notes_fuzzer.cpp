// libFuzzer target: a version's notes document is outside input. Whatever it holds, one that
// parses names a version, keeps its bounds and its order (sections newest first, none above the
// version, each delta once), and is exactly its signed text (written back the same) and its
// signature line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/base64.hpp"
#include "update/release_notes.hpp"
#include "update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto n = update::parse_release_notes(text);
    if (!n) return 0;
    const update::VersionNumber version = update::parse_version_number(n->version); // throws: aborts
    if (n->signature.size() != 64 || n->deltas.size() > update::max_notes_deltas ||
        n->sections.size() > update::max_notes_sections)
        std::abort();
    std::set<std::string> froms;
    for (const auto& d : n->deltas)
        if (!froms.insert(d.from).second) std::abort();
    std::size_t all = 0;
    const update::VersionNumber* last = &version;
    std::vector<update::VersionNumber> versions;
    versions.reserve(n->sections.size());
    for (const auto& s : n->sections) {
        versions.push_back(update::parse_version_number(s.version));
        if (update::update_offered(*last, versions.back())) std::abort();
        if (last != &version && !update::update_offered(versions.back(), *last)) std::abort();
        last = &versions.back();
        if (update::notes_size(s) > update::max_version_notes + 1) std::abort();
        all += update::notes_size(s);
    }
    if (all > update::max_all_notes) std::abort();
    if (update::release_notes_text(*n) != n->signed_text) std::abort();
    const std::string line =
        "signature " +
        base::base64_encode(std::vector<std::uint8_t>(n->signature.begin(), n->signature.end())) + "\n";
    if (n->signed_text + line != text) std::abort();
    return 0;
}
