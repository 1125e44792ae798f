// update-sign's half of the release statement (Linux): kb/release, written after each publish and
// signed again by `update-sign release`, each time with a sequence one above the web root's current
// one and an expiry counted from now.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "update/release_statement.hpp"

namespace kolbrin::tools {

inline constexpr int default_expiry_days = 14;

// What a statement says beyond its version; unset: the default (publish) or as the current
// statement has it (release).
struct StatementOptions {
    std::optional<int> expires_days; // from now
    std::optional<int> rollout;      // 0 to 100
    std::optional<int> phased_days;  // 1 to update::max_phased_days
};

// Each statement is `channel`'s (update/channels.hpp): stable's is root/kb/release, channel C's
// root/kb/channels/C/release, signed under a subject naming C.

// The statement for the newly published `version`, issued now, offered to `rollout` (100 unless
// given) percent, phased where asked, written into place. Throws Error.
update::ReleaseStatement publish_statement(const std::filesystem::path& root, const std::string& version,
                                           EVP_PKEY* key, const StatementOptions& options,
                                           const std::string& channel = "stable");

// The current statement signed again, for a new expiry and perhaps a new share: its version stays.
// A new rollout or phase starts a new plan, issued now (a rollout given alone has no phase, so that
// a pulled release stays pulled); with neither, the plan goes on as it was, issued when it was.
// The current statement must verify with `key`'s public half or a statement key the build trusts,
// and its version's archive must be in the web root. Throws Error.
update::ReleaseStatement resign_statement(const std::filesystem::path& root, EVP_PKEY* key,
                                          const StatementOptions& options,
                                          const std::string& channel = "stable");

// An already published `version` named in `channel`'s statement, with a sequence above its current
// one: its archive must verify with `archive_key`'s public half or an archive key the build
// trusts, and a version below the one the statement names now is refused unless `force`. Throws
// Error.
update::ReleaseStatement promote_statement(const std::filesystem::path& root, const std::string& version,
                                           EVP_PKEY* key, EVP_PKEY* archive_key,
                                           const StatementOptions& options, const std::string& channel,
                                           bool force);

} // namespace kolbrin::tools
