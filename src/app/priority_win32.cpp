// Win32 only: the process's background mode.
#include <windows.h>

#include <string>

#include "app/services.hpp"

namespace kolbrin::app {
namespace {

// Moves the whole process into and out of Windows' background mode and turns a refusal into a
// German line for the log. The per-thread call does nothing, as the mode covers every thread. One
// stateless instance is shared through system_priority.
class ProcessPriority : public Priority {
public:
    std::string lower_process() override { return mode(PROCESS_MODE_BACKGROUND_BEGIN, "begonnen"); }
    std::string restore_process() override { return mode(PROCESS_MODE_BACKGROUND_END, "beendet"); }
    std::string lower_this_thread() override { return {}; }

private:
    static std::string mode(DWORD which, const char* what) {
        // Windows also refuses a begin inside the mode and an end outside it, so an unpaired call
        // comes back as a line.
        if (::SetPriorityClass(::GetCurrentProcess(), which)) return {};
        return std::string("Der Hintergrundmodus des Prozesses kann nicht ") + what + " werden: Fehler " +
               std::to_string(::GetLastError());
    }
};

} // namespace

Priority& system_priority() {
    static ProcessPriority priority;
    return priority;
}

} // namespace kolbrin::app
