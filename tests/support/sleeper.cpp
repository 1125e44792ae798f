// A stand-in for the main program in tests: it sleeps for a minute and exits with status 3, so
// that an exit status of 0 (Windows) or SIGKILL (Linux) shows it was stopped from outside.
#include <chrono>
#include <thread>

int main() {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 3;
}
