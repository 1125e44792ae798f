// Portable code only: updates prepared in the background. The user turns it on with the first
// question's check box or `update --background on|off`; the choice is kept with the installation's
// state (the user's own where the installation cannot be written), and a policy's Background
// decides over it. It applies only where the user can write the installation (the preparation
// lives there): such a run checks, downloads and prepares without a window, then asks once
// whether to install what is ready (TForm1::update_in_background).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/settings.hpp"
#include "install/file_system.hpp"

namespace kolbrin::app {

// The choice as it is kept: "on" or "off" and a line feed.
inline constexpr const char* background_on = "on\n";
inline constexpr const char* background_off = "off\n";
std::optional<bool> parse_background_choice(std::string_view text);

// The choice kept for the installation of `settings`: its own folder's first, then the user's for
// it; nullopt where neither holds one.
std::optional<bool> kept_background_choice(install::FileSystem& fs, const Settings& settings);

// Whether the run of `settings` prepares an update in the background: only an update run the user
// did not ask to be quiet, without administrator rights; a policy decides, else the kept choice,
// else not.
bool background_chosen(install::FileSystem& fs, const Settings& settings);

// "an" or "aus", as the texts say it.
inline const char* on_or_off(bool on) {
    return on ? "an" : "aus";
}

} // namespace kolbrin::app
