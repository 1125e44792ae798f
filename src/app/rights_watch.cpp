// Portable code only.
#include "app/rights_watch.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "update/version.hpp"

namespace kolbrin::app {

// Turns the mark into its two lines and back, accepting nothing that deviates from that form. The
// parser takes the lines off the text first, then checks keys, version and time in that order, and
// fills a mark only from values that passed.
std::string format_rights_watch(const RightsWatch& watch) {
    return "version " + watch.version + "\nuntil " + update::format_utc_time(watch.until) + "\n";
}

std::optional<RightsWatch> parse_rights_watch(std::string_view text) {
    std::string_view version_line, until_line;
    if (!base::take_line(text, version_line) || !base::take_line(text, until_line) || !text.empty())
        return std::nullopt;
    constexpr std::string_view version_key = "version ", until_key = "until ";
    if (!version_line.starts_with(version_key) || !until_line.starts_with(until_key)) return std::nullopt;
    RightsWatch watch;
    watch.version = std::string(version_line.substr(version_key.size()));
    try {
        // Called only for its throw: the parsed number is dropped and the text itself is kept.
        update::parse_version_number(watch.version);
    } catch (const base::Failure&) {
        return std::nullopt;
    }
    const auto until = update::parse_utc_time(until_line.substr(until_key.size()));
    if (!until) return std::nullopt;
    watch.until = *until;
    return watch;
}

} // namespace kolbrin::app
