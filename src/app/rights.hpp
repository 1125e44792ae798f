// Portable code only: the update run's half that needs administrator rights (where the system can
// raise them). The first instance starts the instance with the rights and waits for it; that
// instance installs, or undoes, and never starts Kolbrin. Any program of the user's may start it
// with any arguments, so it trusts nothing it was handed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/check.hpp"
#include "app/main_program.hpp"
#include "app/run_context.hpp"
#include "app/session.hpp"

namespace kolbrin::app {

// How the instance with administrator rights ended: the user declined the prompt, it could not be
// started, or it ended with `status`.
struct RightsEnd {
    enum class How { declined, not_started, ended } how = How::ended;
    ExitStatus status;
    bool ended_with(std::uint32_t code) const {
        return how == How::ended && !status.crashed && status.code == code;
    }
};

// The instance with administrator rights started with `switch_text`, the two versions and the
// channel this installation follows, and waited for with the window alive. What the user is told
// of a declined prompt is the caller's.
RightsEnd run_with_rights(RunContext& run, const std::string& switch_text, const std::string& installed,
                          const std::string& offered, const std::string& channel);

// Installed with administrator rights, undone with them: a second prompt, for a rare failure.
// Where the user declines it or that instance ends without undoing, the user is asked once more;
// after a second refusal the release stays installed, and is not offered again. True once it is
// undone.
bool undo_with_rights(RunContext& run, Session& session, const std::string& version,
                      const std::string& previous);

// In the instance with administrator rights: why it does not install `offer` over `installed`
// (empty where it may), and the installed version as the installation has it.
std::string refusal_with_rights(RunContext& run, Session& session, const Offer& offer,
                                const std::string& installed);
std::optional<std::string> installed_version_with_rights(RunContext& run, Session& session);
// The undo with administrator rights of the release that did not start, only within the first
// instance's watch of it; what the instance ends with.
std::uint32_t undo_as_asked(RunContext& run, Session& session);

} // namespace kolbrin::app
