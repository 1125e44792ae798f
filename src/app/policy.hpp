// What administrators set for every run of the updater on a machine (policy_win32.cpp: the values
// under HKLM\SOFTWARE\Policies\Kolbrin\Update, then HKCU's for what the machine's leave unset;
// policy_linux.cpp: /etc/kolbrin/update-policy). Each value is checked here alike: one that does
// not parse is ignored, with a note naming it, and the others apply.
//
//   UpdatesDisabled  1 or 0   1: no server is asked, nothing shown (a commit cut short is still
//                             recovered)
//   Channel          C        the channel (update/channels.hpp), over the user's choice
//   MaximumVersion   V        no version above V (compared as numbers) is offered
//   AllowSkip        1 or 0   0: no "Überspringen"
//   Server           S        the update server, in the form of KOLBRIN_UPDATE_HOST, over the
//                             build's and the environment's (an https build takes only https)
//   Background       1 or 0   updates prepared in the background (app/background.hpp), over
//                             the user's choice
//   CheckIntervalHours 1-168  how often a background run that stays while Kolbrin runs checks
//                             again (24 unless set)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.hpp"

namespace kolbrin::app {

// One value as its source holds it: a number (REG_DWORD) or a text (REG_SZ; every value of the
// policy file, its numbers in decimal); neither for a value of another type.
struct PolicyValue {
    std::optional<std::uint32_t> number;
    std::optional<std::string> text;
    // The source has types (the registry): a flag must be a number, not a text of one.
    bool typed = false;
};

// `name`'s value applied to `policies`, from `where` (for the notes). False where it was ignored
// (an unknown name, another type, a value that does not parse), with a note saying why.
bool apply_policy(Policies& policies, const std::string& name, const PolicyValue& value,
                  const std::string& where, bool https_only);

// Whether `policies` already holds a value of `name` (a second source does not override it).
bool policy_set(const Policies& policies, const std::string& name);

// The policy file's text: one "NAME VALUE" a line (one blank between), "#" comments and blank
// lines allowed; the first of two equal names counts (noted). At most max_policy_file_size bytes.
inline constexpr std::uint64_t max_policy_file_size = 4096;
void apply_policy_file(Policies& policies, std::string_view text, const std::string& where, bool https_only);

// What the policies in force decide, for the log and `update --status`: "UpdatesDisabled 1,
// Channel beta", "keine" where none.
std::string policies_text(const Policies& policies);

namespace sys {
// The machine's policies (and, unless `machine_only`, the user's for what the machine's leave
// unset), with a note of where they came from and of anything ignored.
Policies read_policies(bool machine_only, bool https_only);
// The same from `place`: on Linux the folder of the policy file (/etc/kolbrin), which counts only
// where it and the file belong to root and nobody else may write them; on Windows the key under
// HKLM and HKCU (SOFTWARE\Policies\Kolbrin\Update).
Policies read_policies_from(const std::string& place, bool machine_only, bool https_only);
} // namespace sys

} // namespace kolbrin::app
