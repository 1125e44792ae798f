// update-sign publish: a release folder made into a signed archive and published into a web root
// with its deltas from earlier releases, and then the version document (Linux).
#pragma once

#include <string>

#include "tools/statement.hpp"

namespace kolbrin::tools {

struct PublishOptions {
    std::string key, version, from, web_root;
    bool force = false;
    int deltas = 3;
    int delta_level = 19;
    // Beside each delta, kb/V/from/I.pe.zip where frames that understand executables gain.
    bool executable_deltas = true;
    // The release statement's key (the archive's where empty) and what it says.
    std::string statement_key;
    StatementOptions statement;
    // The version's notes file (none where empty), and whether it may not be skipped.
    std::string notes_file;
    bool important = false;
    // The channel whose statement names the version (update/channels.hpp); for any but stable,
    // kb/newest and stable's statement stay as they are.
    std::string channel = "stable";
};

// Publishes as the README describes; prints what it wrote, warns on standard error. Throws Error.
void publish(const PublishOptions& options);

} // namespace kolbrin::tools
