// Portable code only.
#include "app/check.hpp"

#include "base/text.hpp"
#include "update/channels.hpp"
#include "update/release_statement.hpp"
#include "update/update_server.hpp"

namespace kolbrin::app {
namespace {

// The release statement of `channel` judged against what this installation accepted before. A
// refusal throws (for stable's, to the error display).
update::ReleaseVerdict check_release_statement(RunContext& run, Session& session, const StatementTrust& trust,
                                               const net::Authority& server, const std::string& channel) {
    // The stable channel alone may go without a statement, and its messages carry no channel name.
    // For another channel, `of` adds the name to each text below.
    const bool stable = channel == update::stable_channel;
    const std::string of = stable ? "" : " des Kanals " + channel;
    const std::optional<update::AcceptedStatement> accepted = session.accepted_statement(channel);
    Transfers transfers(run, false);
    const std::optional<std::string> text =
        update::fetch_release_statement(run.http, server, transfers, channel);
    update::ReleaseVerdict verdict;
    try {
        // Only stable's statement may be missing where none was ever accepted: a channel's that is
        // missing names nothing, whatever was accepted before.
        if (!stable && !text) throw base::Failure("Der Server liefert keine Versionsangabe" + of);
        // `trust.required` counts for stable only; for another channel a missing text has already
        // thrown above. The identifier is handed over as a call, so it is not fetched here
        // beforehand.
        verdict = update::judge_release_statement(
            text ? std::optional<std::string_view>(*text) : std::nullopt, trust.keys, accepted,
            stable && trust.required, run.system.clock.seconds(),
            [&session] { return session.rollout_identifier(); }, channel);
    } catch (const base::Failure& f) {
        // A refused statement is logged before the exception goes on, cut to its first 1024 bytes
        // and with control characters escaped, since the server chose its content.
        if (text)
            run.log.line("Versionsangabe" + of +
                         " des Servers: " + base::quoted(base::escape_controls(text->substr(0, 1024))));
        throw;
    }
    // This returns before anything is kept, so the record of the last accepted statement stays as
    // it was.
    if (verdict.without_statement) {
        run.log.line("Der Server liefert keine Versionsangabe: es gilt das Versionsdokument");
        return verdict;
    }
    run.log.line("Versionsangabe" + of + " angenommen: Version " + base::quoted(verdict.version) +
                 ", Folgenummer " + std::to_string(verdict.accepted.sequence) + ", gültig bis " +
                 verdict.expires_text + ", Anteil " + share_text(verdict.share));
    // An issue time ahead of this machine's clock is only noted in the log; the verdict stands.
    if (verdict.issued_in_future)
        run.log.line("Die Versionsangabe" + of + " ist erst ab " + update::format_utc_time(verdict.issued) +
                     " ausgestellt; die Uhr dieses Rechners geht wohl nach");
    // Reached only once the judgement has not thrown, so a refused statement never replaces the
    // record. An unchanged one is not written again.
    if (verdict.accepted != accepted)
        session.keep_accepted_statement(verdict.accepted, channel, verdict.expires_text);
    // A share within 0 and 100 % takes this installation's place in it: without a kept identifier
    // each run would draw anew until one is inside (said whatever this run's draw gave).
    if (session.identifier_unkept() && verdict.share > 0 && verdict.share < 10'000) {
        run.log.line("Ohne vermerkte Kennung dieser Installation wird eine schrittweise verteilte Version "
                     "nicht angeboten");
        // This overrides the draw in the verdict. An instance with administrator rights does not
        // look at `offered`, only at the share.
        verdict.offered = false;
    }
    return verdict;
}

// Whether `verdict` offers its version to this installation: within its share (an instance with
// administrator rights takes any share above none: the first instance decided whether it is in).
bool offers(const RunContext& run, const update::ReleaseVerdict& verdict) {
    // With a share of 500 (5 %), an elevated instance takes the version even where its own
    // `offered` is false; with a share of 0 it does not.
    return run.settings.elevated ? verdict.share > 0 : verdict.offered;
}

} // namespace

// Settles the version in steps: the version document, then stable's statement over it, then the
// statement of the installation's own channel where that offers something better. An empty result
// means the user cancelled; other failures of the document or of stable's statement go to the
// caller as exceptions.
std::optional<Offer> check_newest(RunContext& run, Session& session) {
    const auto asked = run.pacing.now();
    run.pacing.pump(); // the window stays alive during the query: its status is painted from here on
    const net::Authority server = update::server_address(run.settings.update_host, run.settings.https_only);
    Offer offer{server, {}, {}, std::nullopt};
    try {
        Transfers transfers(run, false);
        // The document is fetched even where a statement will decide, so a failure here ends the
        // check in either case.
        offer.version = update::fetch_version_document(run.http, server, transfers);
        run.log.line("Angebotene Version " + base::quoted(offer.version) + " (Abfrage " +
                     seconds_text(run.pacing.now() - asked) + ")");
        const std::optional<StatementTrust> trust = run.system.trust.statement_trust();
        const Session::Channel channel = session.channel();
        if (trust) {
            // Copied because `offer.version` may be overwritten next, and the log names both where
            // they differ.
            const std::string document = offer.version;
            offer.verdict =
                check_release_statement(run, session, *trust, server, std::string(update::stable_channel));
            // Without a statement the document's version stays in the offer.
            if (!offer.verdict->without_statement) offer.version = offer.verdict->version;
            if (offer.version != document)
                run.log.line("Das Versionsdokument nennt " + base::quoted(document) +
                             ", es gilt die Versionsangabe");
            offer.channel = channel.name;
        } else if (channel.name != update::stable_channel) {
            run.log.line("Der Kanal " + channel.name +
                         " gilt nicht: dieser Updater prüft keine Signaturen, es gilt das Versionsdokument");
        }
        if (trust && channel.name != update::stable_channel) {
            std::optional<update::ReleaseVerdict> own;
            try {
                // The channel's statement is an extra: if it is missing or refused, `own` stays
                // empty and stable's result holds. A cancellation is passed on to the outer
                // handler instead, so that it ends the whole check.
                own = check_release_statement(run, session, *trust, server, channel.name);
            } catch (const Cancelled&) {
                throw;
            } catch (const std::exception&) {
                run.log.line("Der Kanal " + channel.name + " bietet nichts an: " + current_cause().text);
            }
            // A version known only from the document has no share to be outside of, so it counts
            // as offered.
            const bool stable_offers = offer.by_statement() ? offers(run, *offer.verdict) : true;
            // If stable offers 1.5, the channel's 1.6 replaces it, but its 1.5 or 1.4 does not. If
            // stable's share leaves this installation out, the channel's version is taken without
            // a comparison.
            if (own && offers(run, *own) &&
                (!stable_offers || update::update_offered(update::parse_version_number(offer.version),
                                                          update::parse_version_number(own->version)))) {
                run.log.line("Der Kanal " + channel.name + " bietet " + base::quoted(own->version) + " an");
                // Version and verdict change together, so that the share judged later belongs to
                // the version offered.
                offer.version = own->version;
                offer.verdict = own;
                offer.offered_by = channel.name;
            }
        }
    } catch (const Cancelled&) {
        end_cancelled(run, "während der Abfrage");
        return std::nullopt;
    }
    // Parsed only now, when the version is final. Text that is no version number throws to the
    // caller, outside the handler for cancellation.
    offer.number = update::parse_version_number(offer.version);
    return offer;
}

// Notes are optional: each failure except a cancellation is logged and gives an empty result, so
// the update can go on without them. A cancellation is thrown to the caller, unlike in
// check_newest.
std::optional<update::ReleaseNotes> fetch_offer_notes(RunContext& run, const Offer& offer) {
    const std::optional<StatementTrust> trust = run.system.trust.statement_trust();
    // Without keys the notes could not be verified, so they are not even requested.
    if (!trust) return std::nullopt;
    const std::string about = "Neuigkeiten zu Version " + base::quoted(offer.version);
    std::optional<std::string> text;
    try {
        Transfers transfers(run, false);
        text = update::fetch_release_notes(run.http, offer.server, offer.version, transfers);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        run.log.line(about + " nicht erhalten: " + current_cause().text);
        return std::nullopt;
    }
    if (!text) {
        run.log.line("Der Server hat keine " + about);
        return std::nullopt;
    }
    std::string why;
    // The text is used only after it has been checked against the keys and the offered version;
    // `why` gives the reason for the log.
    std::optional<update::ReleaseNotes> notes =
        update::verified_release_notes(*text, offer.version, trust->keys, &why);
    if (!notes) {
        run.log.line(about + " nicht angezeigt: " + why);
        return std::nullopt;
    }
    run.log.line(about + " angenommen: " + std::to_string(notes->sections.size()) +
                 (notes->sections.size() == 1 ? " Abschnitt" : " Abschnitte") +
                 (notes->important ? ", als wichtig bezeichnet" : ""));
    return notes;
}

// Builds the question from the offer alone where there are no notes; with them it adds the
// changes, the download size and the block on skipping.
UpdateQuestion offer_question(RunContext& run, const Offer& offer, const std::string& installed,
                              const std::string& recorded, const std::optional<update::ReleaseNotes>& notes) {
    UpdateQuestion question;
    question.text = "Ihre Version: " + installed + dialog_line_break + "Aktuelle Version: " + offer.version +
                    dialog_line_break + "Updaten?";
    // This is the installation's channel, shown even where the offered version came from stable's
    // statement.
    if (offer.channel != update::stable_channel) question.channel = "Kanal: " + offer.channel;
    const bool may_skip = run.settings.policies.allow_skip.value_or(true);
    // Set before the early return, so that the policy also holds without notes.
    question.skippable = may_skip;
    if (!notes) return question;
    // The recorded version, where it can be parsed, takes precedence over `installed` as the point
    // from which changes are listed.
    update::VersionNumber base = update::parse_version_number(installed);
    try {
        if (!recorded.empty()) base = update::parse_version_number(recorded);
    } catch (const base::Failure&) {
        // a record that names no version: argument 1 says what is installed
    }
    // Only sections above the base are shown: with base 1.4, those of 1.5 and 1.6 but not that of
    // 1.4.
    for (const update::ReleaseNotes::Section& section : notes->sections)
        if (update::update_offered(base, update::parse_version_number(section.version)))
            question.notes.push_back({section.version, section.lines});
    // The full archive's size, unless this updater takes deltas and one starts from exactly the
    // text of `installed`; the recorded version plays no part here.
    std::uint64_t size = notes->full_size;
    if (run.system.trust.takes_deltas())
        for (const update::ReleaseNotes::Delta& delta : notes->deltas)
            if (delta.from == installed) size = delta.size;
    question.size = update::download_size_text(size);
    // Notes marked important take the skip away even where the policy allows it.
    question.skippable = may_skip && !notes->important;
    return question;
}

// The share counts hundredths of a percent, written with a decimal comma and no trailing zero:
// 10000 gives "100 %", 1250 gives "12,5 %" and 1205 gives "12,05 %".
std::string share_text(std::uint32_t share) {
    std::string text = std::to_string(share / 100);
    if (const std::uint32_t rest = share % 100; rest != 0) {
        text += ',';
        text += static_cast<char>('0' + rest / 10);
        if (rest % 10 != 0) text += static_cast<char>('0' + rest % 10);
    }
    return text + " %";
}

} // namespace kolbrin::app
