// libFuzzer target: the journal a dead updater left is outside input. Whatever it holds, a
// journal that parses names only paths the installation may hold (the rules of archive names,
// never the updater's own folder, no path or number twice as the platform compares paths), and
// reads back the same once written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "install/journal.hpp"
#include "install/plan.hpp"
#include "zip/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin;
    const auto journal = install::parse_journal({reinterpret_cast<const char*>(data), size});
    if (!journal) return 0;
    std::set<std::size_t> numbers;
    std::set<std::u16string> paths;
    const auto check = [&](const std::string& path) {
        if (!zip::is_plain_relative_path(path) || path.find(':') != std::string::npos ||
            zip::name_key(path.substr(0, path.find('/'))) == zip::name_key(".kolbrin-update") ||
            !paths.insert(install::path_key(path)).second)
            std::abort();
    };
    for (const auto& d : journal->directories)
        check(d);
    for (const auto& f : journal->files) {
        check(f.path);
        if (!numbers.insert(f.k).second) std::abort();
    }
    const auto again = install::parse_journal(install::format_journal(*journal));
    if (again != journal) std::abort();
    return 0;
}
