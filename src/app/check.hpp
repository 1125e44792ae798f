// Portable code only: the check for a newer version: the version document and, where the build
// takes one, the signed release statement, judged against what this installation accepted before.
#pragma once

#include <optional>
#include <string>

#include "app/run_context.hpp"
#include "app/session.hpp"
#include "app/update_question.hpp"
#include "net/url.hpp"
#include "update/release_check.hpp"
#include "update/release_notes.hpp"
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
    // The channel this installation follows (update/channels.hpp), and the one whose statement
    // named the version: stable's where the channel offers nothing higher.
    std::string channel = "stable";
    std::string offered_by = "stable";

    bool by_statement() const { return verdict && !verdict->without_statement; }
};

// The server's offer. Neither the server setting, the queries nor the parse is guarded: their
// failures go to the error display (a refused release statement among them); what is accepted is
// kept for the next run. Nullopt where the user closed the window meanwhile (logged).
// An installation on a channel other than stable asks stable's statement and the channel's, each
// judged on its own (its own kept sequence), and is offered the higher version of those that
// offer it one: it gets every newer stable release too. Any refusal of the channel's statement is
// logged, and stable's verdict stands.
std::optional<Offer> check_newest(RunContext& run, Session& session);

// The offered version's notes document, where this build checks signatures and the server has one
// that verifies for that version; nullopt otherwise, with the reason in the log (an update is never
// refused for its notes). Throws Cancelled where the user closed the window meanwhile.
std::optional<update::ReleaseNotes> fetch_offer_notes(RunContext& run, const Offer& offer);

// The question for `offer` to an installation of `installed` (argument 1) whose record names the
// version `recorded` (empty where none): the notes of every version above the installed one (the
// record's, else `installed`), the size of the delta from `installed` where the notes name one and
// the build takes deltas, else of the full archive; skippable unless the notes mark the version
// important. Without notes: the text alone, skippable.
UpdateQuestion offer_question(RunContext& run, const Offer& offer, const std::string& installed,
                              const std::string& recorded, const std::optional<update::ReleaseNotes>& notes);

// A rollout's share in hundredths of a percent as German writes it: "10 %", "55,5 %", "0,01 %".
std::string share_text(std::uint32_t share);

} // namespace kolbrin::app
