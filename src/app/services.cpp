// Portable code only: the run's services put together from the system and the exchange.
#include "app/system.hpp"

#include "process/stop_main_program.hpp"
#include "signature/update_signature.hpp"
#include "update/settings.hpp"

namespace kolbrin::app {

// Gathers what a run needs into one Services value: the text settings are computed here once,
// while the process, signature, start and delete work sits in lambdas that run when called. Those
// lambdas hold copies of the keys, the flag and the window, so they stay usable after
// system_services returns. directory_of keeps the last separator, so a file name can be appended
// directly; a path without one gives an empty string.
std::string directory_of(const std::string& executable_path) {
    const std::size_t last = executable_path.find_last_of("\\:/");
    return last == std::string::npos ? std::string() : executable_path.substr(0, last + 1);
}

Services system_services(int argc, char** argv, std::intptr_t owner_window) {
    Services s;
    s.argument1 = sys::argument1(argc, argv);
    s.updater_directory = directory_of(sys::executable_path());
    s.update_host = update::update_server_host();
    s.stop_main_program = [](std::string_view name) { return process::stop_main_program(name); };
    s.wait_for_main_program_exit = [](std::string_view name) { process::wait_until_stopped(name); };
    // Nothing unsigned is installed. Keys that do not parse trust nothing.
    const auto keys = signature::parse_public_keys(update::trusted_update_keys());
    // False only when the setting parses to an empty list and the build allows unsigned updates. A
    // setting that does not parse leaves keys null, so the check stays on and gets an empty list.
    const bool check_signature = !(keys && keys->empty() && update::unsigned_updates_allowed());
    s.check_update_signature = [keys, check_signature](std::string_view version,
                                                       std::span<const char> archive) {
        if (check_signature)
            signature::check_update_signature(version, archive,
                                              keys.value_or(std::vector<signature::PublicKey>{}));
    };
    s.start_main_program = [owner_window](const std::string& d) { sys::start_main_program(d, owner_window); };
    s.delete_file = [](const std::string& path) { sys::delete_file(path); };
    return s;
}

} // namespace kolbrin::app
