// What the update run is given when it starts: its settings, and what an instance with
// administrator rights is asked and ends with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kolbrin::app {

// An instance of the updater that the first one started with administrator rights (Windows), for
// the half of an update that needs them. Any program of the user's can start it with any
// arguments: what it is handed is only a question. It asks the build's own server itself, takes the
// installed version from the installation, and checks everything again.
struct Elevated {
    // Install: the version the user accepted (the server's newest must be that one). Undo: the
    // release that did not start, whose finished commit goes back, only during the first
    // instance's watch of it (rights_watch.hpp).
    std::string offered;
    bool undo = false;
    std::uint32_t parent = 0; // the first instance's process id, for the log
};

// How an instance with administrator rights ends, as its exit code; any other end counts as failed.
inline constexpr std::uint32_t elevated_installed = 10;
inline constexpr std::uint32_t elevated_nothing = 11; // nothing was changed
inline constexpr std::uint32_t elevated_failed = 12;  // it told the user itself
inline constexpr std::uint32_t elevated_undone = 13;
// What it shows where it cannot tell the installed version (no record, no version resource).
inline constexpr const char* installed_version_unknown =
    "Die installierte Version von Kolbrin! lässt sich nicht feststellen; das Update wurde nicht installiert.";
// The command lines it is started with: SWITCH INSTALLED OFFERED PID.
inline constexpr const char* elevated_switch = "--elevated";
inline constexpr const char* elevated_undo_switch = "--elevated-undo";

// What the run is given when it starts.
struct Settings {
    std::string argument1;         // the installed version text, empty when absent
    std::string updater_directory; // with its trailing separator
    std::string update_host;       // the server setting as given: [http[s]://]host[:port]
    bool https_only = false;       // the build's own server is an https one: take no other
    // The user's own folder for this installation's state where the installation's cannot be
    // written (full, without a trailing separator; empty: none): NAME-HASH in the user's folder
    // for the updater, user_shared_directory (user_state_name).
    std::string user_state_directory;
    std::optional<Elevated> elevated; // set in an instance started with administrator rights
    // The build's own server, the only one an instance with administrator rights asks (its
    // environment is the user's to change: settings_from makes it that instance's update_host);
    // the first instance tells the user where its own setting differs. Empty: not known.
    std::string build_host;
    // The user's folder for the updater (%LOCALAPPDATA%\Kolbrin, $XDG_STATE_HOME/kolbrin): the
    // folders of each installation's state, and the versions undone that apply to every one.
    std::string user_shared_directory;
    // Started as "update --check VERSION" (Kolbrin's "Nach Updates suchen"): the user asked, so a
    // version skipped before is offered too.
    bool asked_by_user = false;
};

// The switch in front of the version that marks a check the user asked for.
inline constexpr const char* check_switch = "--check";

// The name of an installation's folder of state among the user's: the installation folder's last
// name reduced to A-Z, a-z, 0-9, "_" and "-" and to at most 32 characters, "-", and the first 12
// hexadecimal digits of the SHA-256 of `normalised`, its full path as the system resolves it.
std::string user_state_name(const std::string& updater_directory, const std::string& normalised);

} // namespace kolbrin::app
