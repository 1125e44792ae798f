// fetch_bench HOST[:PORT] VERSION: fetches the update archive of VERSION into memory the way
// the updater does (a proxy the environment names included, and a broken transfer resumed) and
// prints its size in bytes.
#include <cstdio>

#include "base/failure.hpp"
#include "net/proxy_settings.hpp"
#include "update/update_server.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fetch_bench HOST[:PORT] VERSION\n");
        return 2;
    }
    using namespace kolbrin;
    try {
        const update::ExchangeLimits limits; // the program's own
        net::HttpClient client(limits.http, net::system_route);
        base::ByteBuffer archive;
        update::ArchiveSink quiet;
        update::fetch_update_archive(client, update::server_address(argv[1]), argv[2], archive,
                                     limits.max_archive_size, quiet);
        std::printf("%zu\n", archive.size());
    } catch (const base::Failure& f) {
        std::fprintf(stderr, "%s\n", f.what());
        return 1;
    }
    return 0;
}
