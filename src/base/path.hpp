// Portable code only: paths as lists of components.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kolbrin::base {

// The components of `path`, split at any of `separators`: empty components and "." are dropped
// and ".." takes back the component before it. A ".." with nothing to take back is dropped too,
// and sets `climbed_out` when given.
std::vector<std::string> resolve_components(std::string_view path, std::string_view separators,
                                            bool* climbed_out = nullptr);

} // namespace kolbrin::base
