// fetch_bench HOST[:PORT] VERSION: fetches the update archive of VERSION into memory the way
// the updater does and prints its size in bytes.
#include <cstdio>

#include "base/failure.hpp"
#include "update/update_server.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fetch_bench HOST[:PORT] VERSION\n");
        return 2;
    }
    using namespace kolbrin;
    try {
        HttpClient client;
        ByteBuffer archive;
        fetch_update_archive(client, argv[1], argv[2], archive);
        std::printf("%zu\n", archive.size());
    } catch (const Failure& f) {
        std::fprintf(stderr, "%s\n", f.what());
        return 1;
    }
    return 0;
}
