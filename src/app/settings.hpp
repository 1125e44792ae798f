// What the update run is given when it starts: its settings, and what an instance with
// administrator rights is asked and ends with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    // The channel the first instance asked (update/channels.hpp); empty where the name it was
    // handed is none.
    std::string channel = "stable";
};

// How a quiet run ends, as its exit code: installed or nothing new; failed (the log says why); not
// installed because Kolbrin runs. A command ends with 0, or with 2 where its argument is none.
inline constexpr std::uint32_t quiet_done = 0;
inline constexpr std::uint32_t quiet_failed = 1;
inline constexpr std::uint32_t quiet_kolbrin_runs = 3;
inline constexpr std::uint32_t command_invalid = 2;

// How an instance with administrator rights ends, as its exit code; any other end counts as failed.
inline constexpr std::uint32_t elevated_installed = 10;
inline constexpr std::uint32_t elevated_nothing = 11; // nothing was changed
inline constexpr std::uint32_t elevated_failed = 12;  // it told the user itself
inline constexpr std::uint32_t elevated_undone = 13;
// What it shows where it cannot tell the installed version (no record, no version resource).
inline constexpr const char* installed_version_unknown =
    "Die installierte Version von Kolbrin! lässt sich nicht feststellen; das Update wurde nicht installiert.";
// The command lines it is started with: SWITCH INSTALLED OFFERED PID CHANNEL.
inline constexpr const char* elevated_switch = "--elevated";
inline constexpr const char* elevated_undo_switch = "--elevated-undo";

// What an administrator set for every run of the updater on this machine (policy.hpp): unset
// where no policy says anything.
struct Policies {
    bool updates_disabled = false;
    bool updates_disabled_set = false;          // a policy said 1 or 0
    std::optional<std::string> channel;         // a channel's name, over the user's choice
    std::optional<std::string> maximum_version; // no version above it is offered
    std::optional<bool> allow_skip;             // false: no "Überspringen"
    std::optional<std::string> server;          // the update server, over the build's and the environment's
    bool server_by_machine = false;             // set by the machine's policy (not only the user's)
    std::optional<bool> background;             // updates prepared in the background, or not
    std::optional<std::uint32_t> check_interval_hours; // 1 to 168
    // What reading them found for the log: where they came from, values ignored and why.
    std::vector<std::string> notes;
};

// What the updater was started to do: the update run, or one of the commands for the user and
// administrators, which show their answer and end.
enum class Command {
    update,
    show_channel,   // update --channel
    choose_channel, // update --channel C
    status,         // update --status
    background,     // update --background on|off
};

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
    Command command = Command::update;
    std::string chosen_channel;    // update --channel C: C as given
    std::string chosen_background; // update --background on|off: as given
    // update --quiet VERSION: no window, no question; installs only where no Kolbrin runs, starts
    // none, and tells how it ended by its exit status (quiet_*).
    bool quiet = false;
    // Whether this run prepares the update in the background (app/background.hpp): the user's choice
    // kept with the installation's state, or a policy's, read before the window. Its front end
    // starts without a window; the run shows it where it must.
    bool background = false;
    // update --recheck LATER VERSION: the next check of a run in the background that stayed while
    // Kolbrin ran, started by that run itself. LATER: the version answered Später during the stay,
    // which is not asked again ("-": none).
    bool recheck = false;
    std::string later_version;
    Policies policies;
};

// The switch in front of the version that marks a check the user asked for.
inline constexpr const char* check_switch = "--check";
// The switches of the commands (Command), and of a quiet run: --quiet VERSION.
inline constexpr const char* channel_switch = "--channel";
inline constexpr const char* status_switch = "--status";
inline constexpr const char* quiet_switch = "--quiet";
inline constexpr const char* background_switch = "--background";
inline constexpr const char* recheck_switch = "--recheck";

// The name of an installation's folder of state among the user's: the installation folder's last
// name reduced to A-Z, a-z, 0-9, "_" and "-" and to at most 32 characters, "-", and the first 12
// hexadecimal digits of the SHA-256 of `normalised`, its full path as the system resolves it.
std::string user_state_name(const std::string& updater_directory, const std::string& normalised);

} // namespace kolbrin::app
