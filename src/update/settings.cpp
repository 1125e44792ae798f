// Portable code only.
#include "update/settings.hpp"

#include <cstdlib>

#include "update/build_settings.hpp"

namespace kolbrin::update {

// Answers what the updater is configured with. The values are fixed by macros at build time,
// except that the environment may replace the server's host, which is looked up anew on each call.
std::string update_server_host() {
    const char* value = std::getenv("KOLBRIN_UPDATE_HOST");
    if (value != nullptr && *value != '\0') return value;
    return build_server_host();
}

std::string build_server_host() {
    return KOLBRIN_DEFAULT_UPDATE_HOST;
}

bool update_server_https_only() {
    return KOLBRIN_DEFAULT_UPDATE_HTTPS != 0;
}

std::uint64_t max_update_archive_size() {
    return KOLBRIN_MAX_ARCHIVE_SIZE;
}

std::string trusted_update_keys() {
    return KOLBRIN_TRUSTED_KEYS;
}

bool unsigned_updates_allowed() {
    return KOLBRIN_ALLOW_UNSIGNED != 0;
}

std::string trusted_statement_keys() {
    const std::string own = KOLBRIN_TRUSTED_STATEMENT_KEYS;
    // An empty list of statement keys means the archive keys sign statements too.
    return own.empty() ? trusted_update_keys() : own;
}

bool release_statement_required() {
    return KOLBRIN_REQUIRE_RELEASE_STATEMENT != 0;
}

} // namespace kolbrin::update
