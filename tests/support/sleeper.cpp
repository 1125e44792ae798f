// A stand-in for the main program in tests: it runs for a minute and exits with status 3, unless
// it is asked to close (SIGTERM on Linux, WM_CLOSE to its window on Windows) or stopped from
// outside (SIGKILL, or exit status 0 from TerminateProcess).
// Where KOLBRIN_TEST_RECORD names a file, it first appends its arguments there as one line, then
// what start_note() says as another (on Windows its error mode).
// KOLBRIN_TEST_ON_CLOSE says how it answers a request to close:
//   unset or empty  it ends (the platform's default)
//   ignore          it goes on running
//   save:FILE       it writes its "document" to FILE, whole, then ends (on Windows after asking
//                   "Änderungen speichern?" in a message box, Ja saving and Nein not)
//   slowsave:S:FILE the same, the writing spread over S seconds (a big document on a slow disk)
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/sleeper.hpp"

namespace kolbrin::test_support {

void save_document(const std::string& path, int seconds) {
    constexpr std::size_t pieces = 100;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < document_lines; ++i) {
        out << "line " << i << " of the document\n";
        if (seconds > 0 && (i + 1) % (document_lines / pieces) == 0) {
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 / pieces));
        }
    }
    out << "end of the document\n";
    out.flush();
}

bool saving(const std::string& on_close, std::string& file, int& seconds) {
    if (on_close.rfind("save:", 0) == 0) {
        file = on_close.substr(5);
        seconds = 0;
        return true;
    }
    if (on_close.rfind("slowsave:", 0) != 0) return false;
    const std::size_t colon = on_close.find(':', 9);
    if (colon == std::string::npos) return false;
    seconds = std::atoi(on_close.substr(9, colon - 9).c_str());
    file = on_close.substr(colon + 1);
    return true;
}

} // namespace kolbrin::test_support

int main(int argc, char** argv) {
    if (const char* record = std::getenv("KOLBRIN_TEST_RECORD")) {
        std::ofstream out(record, std::ios::app);
        out << "started";
        for (int i = 1; i < argc; ++i)
            out << ' ' << argv[i];
        out << '\n';
        if (const std::string note = kolbrin::test_support::start_note(); !note.empty()) out << note << '\n';
    }
    const char* on_close = std::getenv("KOLBRIN_TEST_ON_CLOSE");
    return kolbrin::test_support::run_until_closed(on_close != nullptr ? on_close : "");
}
