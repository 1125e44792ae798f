// update-sign's half of the notes documents (Linux): kb/V/notes, written by publish after the
// archive and its deltas and before the statement and the version document, and signed again by
// `update-sign notes`. Each holds V's own notes and those of the earlier versions published in the
// web root, copied only from their own documents where those verify.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace kolbrin::tools {

// The lines of a publisher's notes file, as the updater shows them; throws Error with the reason
// where the file cannot be read or cannot be notes (update::notes_text_problem).
std::vector<std::string> read_notes_file(const std::string& path);

// V's notes document under `root`: V's own notes (none where `own` is nullopt), then the section
// of each earlier release published there, newest first, copied from its own notes document where
// that verifies (with `key`'s public half or a statement key the build trusts) for its version,
// as long as all fit in update::max_all_notes (the oldest left out first); the sizes of
// kb/V/update.zip and of each kb/V/from/F.zip; and whether V is `important`. Signed with `key`,
// checked, written atomically. Throws Error.
void publish_notes(const std::filesystem::path& root, const std::string& version, EVP_PKEY* key,
                   const std::optional<std::vector<std::string>>& own, bool important);

// V's document signed again (`update-sign notes`): its own notes replaced where `own` is given,
// else kept from the current document, which must then verify; its importance where given, else
// kept. No archive is touched. Throws Error.
void resign_notes(const std::filesystem::path& root, const std::string& version, EVP_PKEY* key,
                  const std::optional<std::vector<std::string>>& own, std::optional<bool> important);

} // namespace kolbrin::tools
