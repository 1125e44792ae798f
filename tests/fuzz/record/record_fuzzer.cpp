// libFuzzer target: the record of the installed release is read as outside input. Whatever it
// holds, a record that parses names only paths the installation may hold, each once, and reads
// back the same once written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "install/record.hpp"
#include "zip/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin;
    const auto record = install::parse_record({reinterpret_cast<const char*>(data), size});
    if (!record) return 0;
    std::set<std::u16string> paths;
    for (const auto& f : record->files)
        if (!zip::is_plain_relative_path(f.path) || f.path.find(':') != std::string::npos ||
            zip::name_key(f.path.substr(0, f.path.find('/'))) == zip::name_key(".kolbrin-update") ||
            !paths.insert(zip::name_key(f.path)).second)
            std::abort();
    if (record->version.find('\n') != std::string::npos) std::abort();
    if (install::parse_record(install::format_record(*record)) != record) std::abort();
    return 0;
}
