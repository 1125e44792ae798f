// Portable code only: the one setting of the updater.
#pragma once

#include <cstdint>
#include <string>

namespace kolbrin::update {

// The update server ("host", "host:port", either after "http://" or "https://"): the environment
// variable KOLBRIN_UPDATE_HOST when it is set and not empty, otherwise the default the build was
// configured with.
std::string update_server_host();
// The default the build was configured with, whatever the environment says.
std::string build_server_host();
// Whether the build's own server is an https one: then only an https server is taken.
bool update_server_https_only();

// The largest update archive the build downloads, in bytes.
std::uint64_t max_update_archive_size();

// The public keys the build trusts to sign update archives (comma-separated base64), and
// whether the build was made to install unsigned archives where it trusts none.
std::string trusted_update_keys();
bool unsigned_updates_allowed();

// The public keys trusted to sign the release statement (the same form): the archive keys where
// the build names none of their own. And whether the build refuses to go on without a statement.
std::string trusted_statement_keys();
bool release_statement_required();

} // namespace kolbrin::update
