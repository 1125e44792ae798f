// What the publisher's key signs for a run's tests: a release statement as the publisher writes
// it (each field settable, the times relative to now), and the full archive of a release whose
// only file is its Kolbrin.
#pragma once

#include <cstdint>
#include <string>

#include "signature/update_signature.hpp"
#include "support/updater_run.hpp"
#include "support/zip_builder.hpp"
#include "update/channels.hpp"
#include "update/release_statement.hpp"

namespace kolbrin::test_support {

struct StatementText {
    std::string version = "1.5";
    std::uint64_t sequence = 7;
    update::Seconds issued = -86400; // from now
    update::Seconds expires = 14 * 86400;
    unsigned rollout = 100;
    std::string channel = "stable"; // whose statement it is: its signature names the channel
    std::string text() const {
        return "KOLBRIN-RELEASE 1\nversion " + version + "\nsequence " + std::to_string(sequence) +
               "\nissued " + update::format_utc_time(update::utc_now() + issued) + "\nexpires " +
               update::format_utc_time(update::utc_now() + expires) + "\nrollout " + std::to_string(rollout) +
               "\n";
    }
    std::string signed_text() const {
        return publisher().signed_statement(text(),
                                            signature::statement_subject(update::signed_channel(channel)));
    }
};

// Release `version`'s archive, signed, holding "program VERSION" as kolbrin.exe.
inline std::string program_archive(const std::string& version) {
    return publisher().signed_archive(build_zip({{.name = "kolbrin.exe", .data = "program " + version}}),
                                      version);
}

} // namespace kolbrin::test_support
