// Portable code only.
#include "app/policy.hpp"

#include <algorithm>
#include <vector>

#include "base/failure.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "net/url.hpp"
#include "update/channels.hpp"
#include "update/version.hpp"

namespace kolbrin::app {
namespace {

// Checks policy values one at a time and stores those that pass in Policies. apply_policy judges
// the name, then the type, then the range or syntax; a refusal leaves the fields alone and adds a
// note. apply_policy_file splits a text into lines and hands each pair to that same check.
// policy_set lets a caller with a second source skip names already held, and policies_text lists
// what is in force. A name missing from this table is refused as unknown, whatever the branches
// below handle.
constexpr const char* names[] = {"UpdatesDisabled", "Channel",    "MaximumVersion",    "AllowSkip",
                                 "Server",          "Background", "CheckIntervalHours"};

constexpr std::uint32_t max_check_interval_hours = 168; // a week

// A flag: a number 0 or 1, or that in decimal text (the policy file's).
std::optional<bool> flag_of(const PolicyValue& value) {
    if (value.number && *value.number <= 1) return *value.number == 1;
    // Only these exact texts count: "01" or "true" gives nullopt, as does a number of 2 without a
    // text.
    if (value.text && (*value.text == "0" || *value.text == "1")) return *value.text == "1";
    return std::nullopt;
}

} // namespace

bool policy_set(const Policies& p, const std::string& name) {
    // This policy has a flag of its own because its value is a plain bool, which cannot tell a 0
    // that was set from no value.
    if (name == "UpdatesDisabled") return p.updates_disabled_set;
    if (name == "Channel") return p.channel.has_value();
    if (name == "MaximumVersion") return p.maximum_version.has_value();
    if (name == "AllowSkip") return p.allow_skip.has_value();
    if (name == "Server") return p.server.has_value();
    if (name == "Background") return p.background.has_value();
    if (name == "CheckIntervalHours") return p.check_interval_hours.has_value();
    // An unknown name counts as not set, so a caller goes on to apply_policy, which notes it.
    return false;
}

bool apply_policy(Policies& p, const std::string& name, const PolicyValue& value, const std::string& where,
                  bool https_only) {
    const auto ignored = [&](const std::string& why) {
        p.notes.push_back("Richtlinie " + base::quoted(base::escape_controls(name)) + " in " + where +
                          " wird nicht beachtet: " + why);
        return false;
    };
    const bool flag = name == "UpdatesDisabled" || name == "AllowSkip" || name == "Background";
    const bool number = name == "CheckIntervalHours";
    bool known = false;
    for (const char* n : names)
        known = known || name == n;
    if (!known) return ignored("unbekannt");
    // A typed source must deliver a number here, an untyped one may give text instead: a registry
    // text "1" for AllowSkip is refused, while the file's "1" goes on to flag_of.
    if ((flag || number) && !value.number && (value.typed || !value.text))
        return ignored("kein Zahlenwert (REG_DWORD)");
    // From here on a policy that is neither flag nor number has a text, which the dereference
    // further down relies on.
    if (!flag && !number && !value.text) return ignored("kein Text (REG_SZ)");
    if (number) {
        const std::optional<std::uint64_t> hours =
            value.number ? std::optional<std::uint64_t>(*value.number)
                         : base::parse_decimal(*value.text, base::LeadingZeros::refused, UINT32_MAX);
        // 1 and 168 pass, 0 and 169 do not, nor does a text that failed to parse. The upper bound
        // also keeps the cast to 32 bits lossless.
        if (!hours || *hours < 1 || *hours > max_check_interval_hours) return ignored("nicht von 1 bis 168");
        p.check_interval_hours = static_cast<std::uint32_t>(*hours);
        return true;
    }
    if (flag) {
        const std::optional<bool> on = flag_of(value);
        if (!on) return ignored("weder 0 noch 1");
        if (name == "UpdatesDisabled") {
            p.updates_disabled = *on;
            p.updates_disabled_set = true;
        } else if (name == "Background") {
            p.background = *on;
        } else {
            p.allow_skip = *on;
        }
        return true;
    }
    const std::string& text = *value.text;
    if (name == "Channel") {
        if (!update::is_channel_name(text)) return ignored("kein Kanalname");
        p.channel = text;
    } else if (name == "MaximumVersion") {
        try {
            // Called only for its exception; the text itself is stored. Anything thrown other than
            // a base::Failure passes on to the caller.
            update::parse_version_number(text);
        } catch (const base::Failure&) {
            return ignored("keine Versionsnummer");
        }
        p.maximum_version = text;
    } else if (name == "Server") {
        const auto server = net::parse_server_setting(text);
        if (!server) return ignored("keine Serveradresse");
        if (https_only && !server->is_https()) return ignored("dieser Updater nimmt nur einen https-Server");
        p.server = text;
    }
    return true;
}

void apply_policy_file(Policies& p, std::string_view text, const std::string& where, bool https_only) {
    std::vector<std::string> seen;
    // Counts comments and empty lines too, so that a note names the line as an editor shows it.
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still handled, and the emptied text then ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t blank = line.find(' ');
        const std::string at = where + " Zeile " + std::to_string(number);
        // Refuses a missing, leading, trailing or doubled separator: "Channel beta" splits at 7,
        // "Channel  beta" does not pass. Later blanks belong to the value.
        if (blank == std::string_view::npos || blank == 0 || blank + 1 >= line.size() ||
            line[blank + 1] == ' ') {
            p.notes.push_back("Zeile " + std::to_string(number) + " in " + where +
                              " ist nicht NAME WERT und wird nicht beachtet");
            continue;
        }
        const std::string name(line.substr(0, blank));
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            p.notes.push_back("Richtlinie " + base::quoted(base::escape_controls(name)) + " steht in " +
                              where + " mehrmals: es gilt die erste");
            continue;
        }
        // Remembered before the value is checked, so a first line that is refused still blocks a
        // later valid one of the same name.
        seen.push_back(name);
        apply_policy(p, name, {std::nullopt, std::string(line.substr(blank + 1))}, at, https_only);
    }
}

std::string policies_text(const Policies& p) {
    std::string text;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (p.updates_disabled_set) add(std::string("UpdatesDisabled ") + (p.updates_disabled ? "1" : "0"));
    if (p.channel) add("Channel " + *p.channel);
    if (p.maximum_version) add("MaximumVersion " + *p.maximum_version);
    if (p.allow_skip) add(std::string("AllowSkip ") + (*p.allow_skip ? "1" : "0"));
    if (p.server) add("Server " + *p.server);
    if (p.background) add(std::string("Background ") + (*p.background ? "1" : "0"));
    if (p.check_interval_hours) add("CheckIntervalHours " + std::to_string(*p.check_interval_hours));
    return text.empty() ? "keine" : text;
}

} // namespace kolbrin::app
