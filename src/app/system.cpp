// Portable code only: the run's dealings with the system, put together from the platform's
// functions (system_win32.cpp, system_linux.cpp), the process layer and the signature check.
#include "app/system.hpp"

#include "app/background.hpp"
#include "app/policy.hpp"
#include "base/numbers.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "install/file_system.hpp"
#include "net/proxy_settings.hpp"
#include "process/stop_main_program.hpp"
#include "signature/update_signature.hpp"
#include "update/channels.hpp"
#include "update/settings.hpp"

namespace kolbrin::app {

// Connects the update run's interfaces to the platform: process calls are forwarded to the process
// and sys layers, and archive checks go through one decision made when BuildTrust is constructed.
// keys_ and check_signature_ are fixed from then on, so the full and the delta check work from the
// same keys. PlatformSystem owns both objects and hands them to the run together with the file
// system and the proxy route lookup.
std::string directory_of(const std::string& executable_path) {
    const std::size_t last = executable_path.find_last_of("\\:/");
    return last == std::string::npos ? std::string() : executable_path.substr(0, last + 1);
}

Settings settings_from(const std::vector<std::string>& arguments, const std::string& updater_directory,
                       const std::string& server_setting, const std::string& build_host, bool https_only,
                       const std::string& user_folder, const std::string& normalised_directory) {
    const auto argument = [&](std::size_t index) {
        return index < arguments.size() ? arguments[index] : std::string();
    };
    const std::string own =
        user_folder.empty()
            ? std::string()
            : user_folder + install::separator() + user_state_name(updater_directory, normalised_directory);
    Settings settings;
    settings.argument1 = argument(0);
    settings.updater_directory = updater_directory;
    settings.update_host = server_setting;
    settings.https_only = https_only;
    settings.user_state_directory = own;
    settings.build_host = build_host;
    settings.user_shared_directory = user_folder;
    if (settings.argument1 == check_switch || settings.argument1 == quiet_switch) {
        settings.quiet = settings.argument1 == quiet_switch;
        settings.asked_by_user = !settings.quiet;
        settings.argument1 = argument(1);
        return settings;
    }
    if (settings.argument1 == channel_switch) {
        settings.chosen_channel = argument(1);
        settings.command = settings.chosen_channel.empty() ? Command::show_channel : Command::choose_channel;
        settings.argument1.clear();
        return settings;
    }
    if (settings.argument1 == recheck_switch) {
        settings.recheck = true;
        settings.later_version = argument(1) == "-" ? std::string() : argument(1);
        settings.argument1 = argument(2);
        return settings;
    }
    if (settings.argument1 == background_switch) {
        settings.command = Command::background;
        settings.chosen_background = argument(1);
        settings.argument1.clear();
        return settings;
    }
    if (settings.argument1 == status_switch) {
        settings.command = Command::status;
        settings.argument1 = argument(1);
        return settings;
    }
    // Started by the updater itself with administrator rights: SWITCH INSTALLED OFFERED PID. Any
    // program of the user's may start it so: it asks only the build's server (the environment is
    // the user's to set) and keeps nothing in the user's folder.
    if (settings.argument1 == elevated_switch || settings.argument1 == elevated_undo_switch) {
        Elevated e;
        e.undo = settings.argument1 == elevated_undo_switch;
        e.offered = argument(2);
        e.parent = static_cast<std::uint32_t>(
            base::parse_decimal(argument(3), base::LeadingZeros::refused, UINT32_MAX).value_or(0));
        // No channel at all is stable's (what the instance verifies is the same); one that is not
        // a channel's name is refused.
        e.channel = argument(4).empty()                    ? std::string(update::stable_channel)
                    : update::is_channel_name(argument(4)) ? argument(4)
                                                           : std::string();
        settings.argument1 = argument(1);
        settings.elevated = e;
        settings.update_host = build_host;
        settings.user_state_directory.clear();
        settings.user_shared_directory.clear();
    }
    return settings;
}

void apply_policies(Settings& settings, Policies policies) {
    if (policies.server) {
        // The instance with administrator rights reads only the machine's: what it asks is the
        // first instance's, where the machine set it.
        settings.update_host = *policies.server;
        if (policies.server_by_machine) settings.build_host = *policies.server;
    }
    settings.policies = std::move(policies);
}

Settings platform_settings(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i <= 5; ++i)
        arguments.push_back(sys::argument(argc, argv, i));
    const std::string directory = directory_of(sys::executable_path());
    Settings settings = settings_from(arguments, directory, update::update_server_host(),
                                      update::build_server_host(), update::update_server_https_only(),
                                      sys::user_state_directory(), sys::normalised_path(directory));
    // Read once, before the window; the instance with administrator rights trusts only the machine's.
    apply_policies(settings, sys::read_policies(settings.elevated.has_value(), settings.https_only));
    settings.background = background_chosen(install::system_file_system(), settings);
    return settings;
}

std::string user_state_name(const std::string& updater_directory, const std::string& normalised) {
    std::string folder = updater_directory;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    std::string name;
    for (const char c : folder.substr(folder.find_last_of("/\\:") + 1)) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        if (kept && name.size() < 32) name += c;
    }
    return name + "-" + base::to_hex(base::sha256(normalised)).substr(0, 12);
}

std::unique_ptr<process::CloseRequest> PlatformProcesses::request_to_close(std::string_view image_name) {
    return process::request_to_close(image_name);
}

std::string PlatformProcesses::leave_main_program_group() {
    return process::leave_main_program_group();
}

bool PlatformProcesses::stop_main_program(std::string_view image_name) {
    return process::stop_main_program(image_name);
}

void PlatformProcesses::wait_for_main_program_exit(std::string_view image_name) {
    process::wait_until_stopped(image_name);
}

bool PlatformProcesses::main_program_running(std::string_view image_name) {
    return process::is_running(image_name);
}

// The caller owns the result and polls it to see whether the new release survives its start. Null
// means there is nothing to watch, and the run then removes the backups at once.
std::unique_ptr<StartedProgram> PlatformProcesses::start_main_program(const std::string& updater_directory) {
    return sys::start_main_program(updater_directory, owner_window_);
}

std::optional<std::string> PlatformProcesses::main_program_version(const std::string& updater_directory) {
    return sys::program_version(updater_directory + main_program_image_name);
}

bool PlatformProcesses::can_elevate() {
    return sys::can_elevate();
}

std::unique_ptr<StartedProgram> PlatformProcesses::start_elevated(const std::vector<std::string>& arguments) {
    return sys::start_elevated(arguments, owner_window_);
}

bool PlatformProcesses::wait_while_installation_runs(const std::string& updater_directory,
                                                     std::chrono::milliseconds timeout) {
    return sys::wait_while_program_runs(updater_directory + main_program_image_name, timeout);
}

bool PlatformProcesses::start_updater(const std::vector<std::string>& arguments) {
    return sys::start_updater(arguments);
}

// Nothing unsigned is installed: keys that do not parse trust nothing, and only a build made to
// install unsigned archives, with no keys at all, skips the check.
BuildTrust::BuildTrust()
    : keys_(signature::parse_public_keys(update::trusted_update_keys())),
      check_signature_(!(keys_ && keys_->empty() && update::unsigned_updates_allowed())) {}

zip::ArchiveLayout BuildTrust::verify_update_archive(std::string_view version_text,
                                                     std::span<const char> archive) {
    // Even without a signature check the archive is examined, because the caller needs its layout
    // to read the release.
    if (!check_signature_) return zip::examine_archive(archive);
    return signature::check_update_signature(version_text, archive,
                                             keys_.value_or(std::vector<signature::PublicKey>{}));
}

// Stricter than check_signature_ alone: keys that do not parse leave that flag true, yet give
// false here, so the run goes straight to the full archive.
bool BuildTrust::takes_deltas() {
    return check_signature_ && keys_ && !keys_->empty();
}

zip::ArchiveLayout BuildTrust::verify_delta_archive(std::string_view version_text,
                                                    std::string_view from_version_text,
                                                    std::span<const char> archive, unsigned format) {
    return signature::check_delta_signature(version_text, from_version_text, archive,
                                            keys_.value_or(std::vector<signature::PublicKey>{}), format);
}

// Only a build that checks signatures asks for the statement; keys of its own that do not parse
// trust no statement (every one is refused as unsigned).
std::optional<StatementTrust> BuildTrust::statement_trust() {
    if (!takes_deltas()) return std::nullopt;
    return StatementTrust{signature::parse_public_keys(update::trusted_statement_keys())
                              .value_or(std::vector<signature::PublicKey>{}),
                          update::release_statement_required()};
}

System PlatformSystem::system() {
    // The run works on this object's own processes_ and trust_, so it must outlive the System it
    // returns.
    return {processes_, trust_, install::system_file_system(),
            [](const net::Url& url, const net::Tick& tick) { return net::system_route(url, tick); }};
}

} // namespace kolbrin::app
