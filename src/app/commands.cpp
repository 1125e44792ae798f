// Portable code only: the commands that only answer and end (update --channel [C], --status), as
// steps of the run beside the update itself.
#include <vector>

#include "app/background.hpp"
#include "app/kept_download.hpp"
#include "app/policy.hpp"
#include "app/updatemain.hpp"
#include "update/channels.hpp"

namespace kolbrin::app {

// The commands: each shows its answer and ends.
void TForm1::run_command() {
    // The argument is judged before session_.take, so a bad channel name ends the command without
    // anything being taken or kept. The stable channel passes by its own comparison and need not
    // satisfy is_channel_name.
    if (settings_.command == Command::choose_channel && settings_.chosen_channel != update::stable_channel &&
        !update::is_channel_name(settings_.chosen_channel)) {
        const std::string refusal = "Ungültiger Kanalname '" + settings_.chosen_channel + "'";
        log_.line(refusal);
        frontend_.message_box(refusal);
        exit_status_ = command_invalid;
        return;
    }
    // The comparison is exact, so "On" or an empty text is refused here. choose_background relies
    // on this check: it reads whatever is not "on" as off.
    if (settings_.command == Command::background && settings_.chosen_background != "on" &&
        settings_.chosen_background != "off") {
        const std::string refusal = "Ungültiger Wert '" + settings_.chosen_background + "': on oder off";
        log_.line(refusal);
        frontend_.message_box(refusal);
        exit_status_ = command_invalid;
        return;
    }
    // The answers below read from the session, or write to it, so it is taken first. Where that
    // fails, the command ends with quiet_failed and adds no message here.
    if (!session_.take(false)) {
        exit_status_ = quiet_failed;
        return;
    }
    switch (settings_.command) {
    case Command::show_channel:
        return show_channel();
    case Command::choose_channel:
        return choose_channel(settings_.chosen_channel);
    case Command::status:
        return show_status();
    case Command::background:
        return choose_background(settings_.chosen_background);
    case Command::update:
        break;
    }
}

namespace {

// The reason shown in brackets after a channel or a background setting. The value nobody leaves
// the switch and shares the return at the end, which also gives the function a result for a value
// outside the enumeration.
std::string decided_by(Session::Channel::By by) {
    switch (by) {
    case Session::Channel::By::policy:
        return "durch eine Richtlinie festgelegt";
    case Session::Channel::By::user:
        return "vom Benutzer gewählt";
    case Session::Channel::By::nobody:
        break;
    }
    return "Voreinstellung";
}

} // namespace

void TForm1::show_channel() {
    const Session::Channel channel = session_.channel();
    frontend_.message_box("Kanal für Updates: " + channel.name + " (" + decided_by(channel.by) + ")");
}

// The user's choice, kept with the installation's state (the user's own where the installation
// cannot be written). A policy's channel goes on deciding: the answer says so.
void TForm1::choose_channel(const std::string& name) {
    // Both the log line and the answer about the chosen channel come after this block, so they
    // appear only once the choice has been kept. Only base::Failure is turned into an answer here;
    // another exception goes on to the caller.
    try {
        session_.choose_channel(name);
    } catch (const base::Failure& f) {
        log_.line("Der Kanal kann nicht vermerkt werden: " + f.message());
        frontend_.message_box("Der Kanal kann nicht vermerkt werden: " + f.message());
        exit_status_ = quiet_failed;
        return;
    }
    log_.line("Kanal für Updates gewählt: " + name);
    std::string text = "Kanal für Updates: " + name;
    // A policy does not stop the choice from being kept. With the choice "beta" and the policy
    // "stable" the box names beta first and then says that stable applies.
    if (settings_.policies.channel)
        text += std::string(dialog_line_break) + "Es gilt jedoch der Kanal " + *settings_.policies.channel +
                ", den eine Richtlinie festlegt.";
    frontend_.message_box(text);
}

// The user's choice (for the terminal, and for Kolbrin's own settings), kept with the
// installation's state; a policy's goes on deciding, and the answer says so.
void TForm1::choose_background(const std::string& choice) {
    const bool on = choice == "on";
    try {
        set_background(on, "update --background");
    } catch (const base::Failure& f) {
        frontend_.message_box("Updates im Hintergrund können nicht vermerkt werden: " + f.message());
        exit_status_ = quiet_failed;
        return;
    }
    std::string text = std::string("Updates im Hintergrund: ") + on_or_off(on);
    const std::string br = dialog_line_break;
    // At most one remark is added. A policy goes first, since the kept choice then decides
    // nothing; the remark about an installation that cannot be written appears only for "on"
    // without a policy, since "off" asks for no update in the background.
    if (settings_.policies.background)
        text += br + "Es gilt jedoch " + on_or_off(*settings_.policies.background) +
                ", wie eine Richtlinie festlegt.";
    else if (on && !session_.writable())
        text += br + "Diese Installation kann nicht beschrieben werden: hier wird wie bisher gefragt.";
    frontend_.message_box(text);
}

// For administrators and support: what is installed, what decides the updates, and the statements
// this installation accepted last. Nothing is asked of any server.
void TForm1::show_status() {
    const std::string br = dialog_line_break;
    // installation() is reached only where has_installation() says there is one; otherwise the
    // empty text sends the next expression on to its other sources.
    const std::string recorded =
        session_.has_installation() ? session_.installation().recorded_version() : "";
    // The recorded version wins, then argument 1, marked "(laut Aufruf)" because it is only what
    // the caller claimed, and with both empty the answer is "unbekannt".
    std::string text =
        "Installierte Version: " + (!recorded.empty()              ? recorded
                                    : !settings_.argument1.empty() ? settings_.argument1 + " (laut Aufruf)"
                                                                   : std::string("unbekannt"));
    const Session::Channel channel = session_.channel();
    text += br + "Kanal für Updates: " + channel.name + " (" + decided_by(channel.by) + ")";
    const std::optional<bool> kept_choice = kept_background_choice(files_, settings_);
    // The policy decides, then the kept choice, and with neither the answer is off. A policy of
    // false over a kept choice of true therefore shows off. The bracketed reason below tests the
    // two in the same order and must keep doing so, or it would name the wrong source for the
    // value.
    const bool background = settings_.policies.background.value_or(kept_choice.value_or(false));
    text += br + "Updates im Hintergrund: " + on_or_off(background) + " (" +
            decided_by(settings_.policies.background ? Session::Channel::By::policy
                       : kept_choice                 ? Session::Channel::By::user
                                                     : Session::Channel::By::nobody) +
            ")";
    if (session_.has_installation() && session_.writable())
        for (const std::string& name : KeptDownload::names_in(run_, session_.installation().kept().folder()))
            text += br + "Aufbewahrter Download: " + name;
    text += br + "Richtlinien: " + policies_text(settings_.policies);
    // Stable is listed first whatever channel is followed, because its statement counts for the
    // other channels too. A followed channel is added only where it differs, so stable does not
    // appear twice.
    std::vector<std::string> channels{std::string(update::stable_channel)};
    if (channel.name != update::stable_channel) channels.push_back(channel.name);
    for (const std::string& c : channels) {
        std::optional<update::AcceptedStatement> accepted;
        // A statement that cannot be read becomes the line for its channel and the loop goes on,
        // so one failure does not cost the user the rest of the status.
        try {
            accepted = session_.accepted_statement(c);
        } catch (const base::Failure& f) {
            text += br + "Versionsangabe (" + c + "): " + f.message();
            continue;
        }
        if (!accepted) {
            text += br + "Versionsangabe (" + c + "): noch keine angenommen";
            continue;
        }
        // An empty expiry drops the whole addition, comma included: sequence 12 without one reads
        // "Folgenummer 12".
        const std::string expiry = session_.accepted_expiry(c);
        text += br + "Versionsangabe (" + c + "): Folgenummer " + std::to_string(accepted->sequence) +
                (expiry.empty() ? std::string() : ", gültig bis " + expiry);
    }
    frontend_.message_box(text);
}

} // namespace kolbrin::app
