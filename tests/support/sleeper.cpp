// A stand-in for the main program in tests: it sleeps for a minute and exits with status 3, so
// that an exit status of 0 (Windows) or SIGKILL (Linux) shows it was stopped from outside.
// Where KOLBRIN_TEST_RECORD names a file, it first appends its arguments there as one line.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
    if (const char* record = std::getenv("KOLBRIN_TEST_RECORD")) {
        std::ofstream out(record, std::ios::app);
        out << "started";
        for (int i = 1; i < argc; ++i)
            out << ' ' << argv[i];
        out << '\n';
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 3;
}
