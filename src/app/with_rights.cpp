// Portable code only: the steps of the instance with administrator rights, and the first
// instance's start of it.
#include "app/rights.hpp"

#include "app/rights_watch.hpp"
#include "app/status_texts.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "update/version.hpp"

namespace kolbrin::app {

// The installed version as the installation has it: its record, else what kolbrin.exe says of
// itself (a release laid out by a setup program has no record yet), never the caller's argument.
std::optional<std::string> installed_version_with_rights(RunContext& run, Session& session) {
    if (std::string recorded = session.installation().recorded_version(); !recorded.empty()) return recorded;
    const auto named = run.system.processes.main_program_version(run.settings.updater_directory);
    if (!named) {
        run.log.line("Ohne Eintrag der installierten Version, und kolbrin.exe nennt keine Version");
        return std::nullopt;
    }
    try {
        update::parse_version_number(*named);
    } catch (const base::Failure& f) {
        run.log.line("Die Version, die kolbrin.exe nennt, ist keine: " + f.message());
        return std::nullopt;
    }
    run.log.line("Ohne Eintrag der installierten Version: kolbrin.exe nennt " + base::quoted(*named));
    return named;
}

// The server's newest version must be the one accepted, not pulled, not undone here, and higher
// than the installed one; the rollout's share within 0 and 100 was the first instance's to decide.
std::string refusal_with_rights(RunContext& run, Session& session, const Offer& offer,
                                const std::string& installed) {
    const std::string& newest = offer.version;
    const std::string not_installed = "; das Update wurde nicht installiert.";
    if (newest != run.settings.elevated->offered)
        return "Der Server bietet inzwischen die Version " + newest + " an" + not_installed;
    if (offer.by_statement()) {
        if (offer.verdict->share == 0)
            return "Die Version " + newest + " wird zurzeit nicht verteilt" + not_installed;
        if (offer.verdict->share < 10'000)
            run.log.line(
                "Die Versionsangabe verteilt " + base::quoted(newest) + " an " +
                share_text(offer.verdict->share) +
                " der Installationen; ob diese dazu gehört, hat der Updater ohne Administratorrechte "
                "entschieden");
    }
    if (const auto& highest = run.settings.policies.maximum_version;
        highest && update::update_offered(update::parse_version_number(*highest), offer.number))
        return "Eine Richtlinie lässt höchstens Version " + *highest + " zu" + not_installed;
    if (session.undone(newest))
        return "Die Version " + newest + " ließ sich hier nicht starten und wurde zurückgenommen" +
               not_installed;
    if (!update::update_offered(update::parse_version_number(installed), offer.number))
        return "Die Version " + newest + " ist nicht neuer als die installierte Version " + installed +
               not_installed;
    return {};
}

// The finished commit of the release that did not start goes back, only while the first
// instance's watch of it lasts (the mark the installing instance left, taken once): what runs of
// that release is stopped meanwhile (its files move), the version never offered again. Outside the
// watch nothing is asked, stopped or changed.
std::uint32_t undo_as_asked(RunContext& run, Session& session) {
    const std::string& version = run.settings.elevated->offered;
    install::Installation& installation = session.installation();
    const auto text = installation.kept().read(rights_watch_name, 256);
    const auto mark = text ? parse_rights_watch(*text) : std::nullopt;
    if (!mark || mark->version != version || run.system.clock.seconds() >= mark->until ||
        installation.leftover() != install::Installation::Leftover::finished ||
        installation.recorded_version() != version) {
        run.log.line("Keine Rücknahme von " + base::quoted(version) +
                     ": kein abgeschlossenes Update dieser Version, dessen Start gerade beobachtet wird");
        return elevated_nothing;
    }
    installation.kept().remove(rights_watch_name); // once
    run.pacing.set_status(status::closing_kolbrin);
    run.main_program.end(StopPolicy::stop_what_still_runs,
                         "gehört zur Version, die sich nicht starten ließ, und wird zwangsweise beendet");
    try {
        installation.undo_finished();
    } catch (const base::Failure& f) {
        run.log.line("Das Update konnte nicht ganz zurückgenommen werden: " + f.message() +
                     "; der nächste Start nimmt es zurück");
        session.remember_undone(version);
        run.frontend.message_box("Kolbrin! " + version +
                                 " ließ sich nicht starten und konnte nicht ganz zurückgenommen werden. Die "
                                 "bisherige Version wird beim nächsten Start von Kolbrin! oder update.exe "
                                 "wiederhergestellt.");
        return elevated_failed;
    }
    session.remember_undone(version);
    run.log.line("Zurückgenommen: " + base::quoted(version));
    return elevated_undone;
}

RightsEnd run_with_rights(RunContext& run, const std::string& switch_text, const std::string& installed,
                          const std::string& offered, const std::string& channel) {
    run.pacing.set_status(status::waiting_for_rights);
    run.pacing.pump();
    std::unique_ptr<StartedProgram> elevated;
    try {
        elevated = run.system.processes.start_elevated({switch_text, installed, offered, channel});
    } catch (const ElevationDeclined&) {
        return {RightsEnd::How::declined, {}};
    } catch (const base::Failure& f) {
        run.log.line("Der Updater mit Administratorrechten kann nicht gestartet werden: " + f.message());
        return {RightsEnd::How::not_started, {}};
    }
    for (;;) {
        if (const auto status = elevated->ended()) return {RightsEnd::How::ended, *status};
        run.pacing.pump();
        run.pacing.sleep(watch_slice);
    }
}

} // namespace kolbrin::app
