// Portable code only: the check for a newer version: the version document and, where the build
// takes one, the signed release statement, judged against what this installation accepted before.
#pragma once

#include <optional>
#include <string>

#include "app/run_context.hpp"
#include "app/session.hpp"
#include "net/url.hpp"
#include "update/release_check.hpp"
#include "update/version.hpp"

namespace kolbrin::app {

// What the server offers: its newest version, as text (the statement's where there is one: only
// older builds go by the version document) and as the number it parses to, with the statement's
// verdict.
struct Offer {
    net::Authority server; // where it was asked, and where the archive comes from
    std::string version;
    update::VersionNumber number;
    // Nullopt where this build asks for no statement; else the verdict, which may say that the
    // server has none and needs none (without_statement).
    std::optional<update::ReleaseVerdict> verdict;

    bool by_statement() const { return verdict && !verdict->without_statement; }
};

// The server's offer. Neither the server setting, the queries nor the parse is guarded: their
// failures go to the error display (a refused release statement among them); what is accepted is
// kept for the next run. Nullopt where the user closed the window meanwhile (logged).
std::optional<Offer> check_newest(RunContext& run, Session& session);

// A rollout's share in hundredths of a percent as German writes it: "10 %", "55,5 %", "0,01 %".
std::string share_text(std::uint32_t share);

} // namespace kolbrin::app
