// Portable code only: the mark an instance with administrator rights leaves once it has installed
// a release, in the installation's own folder (which only such an instance may write): the
// release's version and the time until which the first instance's watch of that release may have
// it undone with the rights. For another version, or after that time, an undo with the rights
// changes nothing. Two lines, each ending in "\n":
//
//   version V
//   until YYYY-MM-DDThh:mm:ssZ        (UTC)
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "install/names.hpp"
#include "update/release_statement.hpp"

namespace kolbrin::app {

inline constexpr const char* rights_watch_name = install::names::rights_watch;
// Beyond the first instance's watch of the new release, the time the user may take at the prompt
// for the rights of its undo.
inline constexpr std::chrono::seconds rights_watch_grace{120};

struct RightsWatch {
    std::string version;
    update::Seconds until = 0;
    bool operator==(const RightsWatch&) const = default;
};

std::string format_rights_watch(const RightsWatch& watch);
// nullopt for any text but the form above (a version text that does not parse among it).
std::optional<RightsWatch> parse_rights_watch(std::string_view text);

} // namespace kolbrin::app
