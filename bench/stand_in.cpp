// stand_in RECORD [ARGS...]: Kolbrin's stand-in for the downtime benchmarks, installed as
// kolbrin.exe. It appends "started <UNIX time in ns> ARGS" to the file RECORD names (through the
// environment variable KOLBRIN_BENCH_RECORD) as soon as it runs, and ends at once when asked to
// close (SIGTERM's default action), as a Kolbrin without unsaved work does. Where a file
// "does-not-start" lies beside it, it is a release that does not start: it appends "ended <UNIX
// time in ns>" instead and ends at once with status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string self = argv[0];
    const std::string marker = self.substr(0, self.find_last_of('/') + 1) + "does-not-start";
    if (std::FILE* probe = std::fopen(marker.c_str(), "r")) {
        std::fclose(probe);
        if (const char* record = std::getenv("KOLBRIN_BENCH_RECORD")) {
            if (std::FILE* out = std::fopen(record, "a")) {
                const auto end = std::chrono::system_clock::now().time_since_epoch();
                std::fprintf(out, "ended %lld\n",
                             static_cast<long long>(std::chrono::nanoseconds(end).count()));
                std::fclose(out);
            }
        }
        return 1;
    }
    if (const char* record = std::getenv("KOLBRIN_BENCH_RECORD")) {
        if (std::FILE* out = std::fopen(record, "a")) {
            std::fprintf(out, "started %lld", static_cast<long long>(std::chrono::nanoseconds(now).count()));
            for (int i = 1; i < argc; ++i)
                std::fprintf(out, " %s", argv[i]);
            std::fprintf(out, "\n");
            std::fclose(out);
        }
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
}
