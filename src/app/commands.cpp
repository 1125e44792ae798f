// Portable code only: the commands that only answer and end (update --channel [C], --status), as
// steps of the run beside the update itself.
#include <vector>

#include "app/policy.hpp"
#include "app/updatemain.hpp"
#include "update/channels.hpp"

namespace kolbrin::app {

// The commands: each shows its answer and ends.
void TForm1::run_command() {
    if (settings_.command == Command::choose_channel && settings_.chosen_channel != update::stable_channel &&
        !update::is_channel_name(settings_.chosen_channel)) {
        const std::string refusal = "Ungültiger Kanalname '" + settings_.chosen_channel + "'";
        log_.line(refusal);
        frontend_.message_box(refusal);
        exit_status_ = command_invalid;
        return;
    }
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
    case Command::update:
        break;
    }
}

namespace {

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
    if (settings_.policies.channel)
        text += std::string(dialog_line_break) + "Es gilt jedoch der Kanal " + *settings_.policies.channel +
                ", den eine Richtlinie festlegt.";
    frontend_.message_box(text);
}

// For administrators and support: what is installed, what decides the updates, and the statements
// this installation accepted last. Nothing is asked of any server.
void TForm1::show_status() {
    const std::string br = dialog_line_break;
    const std::string recorded =
        session_.has_installation() ? session_.installation().recorded_version() : "";
    std::string text =
        "Installierte Version: " + (!recorded.empty()              ? recorded
                                    : !settings_.argument1.empty() ? settings_.argument1 + " (laut Aufruf)"
                                                                   : std::string("unbekannt"));
    const Session::Channel channel = session_.channel();
    text += br + "Kanal für Updates: " + channel.name + " (" + decided_by(channel.by) + ")";
    text += br + "Richtlinien: " + policies_text(settings_.policies);
    std::vector<std::string> channels{std::string(update::stable_channel)};
    if (channel.name != update::stable_channel) channels.push_back(channel.name);
    for (const std::string& c : channels) {
        std::optional<update::AcceptedStatement> accepted;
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
        const std::string expiry = session_.accepted_expiry(c);
        text += br + "Versionsangabe (" + c + "): Folgenummer " + std::to_string(accepted->sequence) +
                (expiry.empty() ? std::string() : ", gültig bis " + expiry);
    }
    frontend_.message_box(text);
}

} // namespace kolbrin::app
