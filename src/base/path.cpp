// Portable code only.
#include "base/path.hpp"

namespace kolbrin::base {

// Cuts the path at each separator and keeps the parts on a stack that ".." pops, so "a/./b/../c"
// with "/" gives "a", "c". climbed_out is only ever set to true, so the caller initialises it.
std::vector<std::string> resolve_components(std::string_view path, std::string_view separators,
                                            bool* climbed_out) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t next = path.find_first_of(separators, i);
        if (next == std::string_view::npos) next = path.size();
        const std::string_view part = path.substr(i, next - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            else if (climbed_out != nullptr)
                *climbed_out = true;
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        // At the last part next is path.size(), so i ends one past it and stops the loop.
        i = next + 1;
    }
    return parts;
}

} // namespace kolbrin::base
