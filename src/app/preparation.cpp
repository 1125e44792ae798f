// Portable code only.
#include "app/preparation.hpp"

#include <functional>
#include <span>

#include "app/kept_download.hpp"
#include "app/status_texts.hpp"
#include "base/byte_buffer.hpp"
#include "base/text.hpp"
#include "delta/delta_archive.hpp"
#include "install/installation.hpp"
#include "install/release.hpp"
#include "update/update_server.hpp"

namespace kolbrin::app {
namespace {

using Fetch = std::function<void(base::ByteBuffer& archive, update::ArchiveSink& sink)>;
using ReadRelease = std::function<install::Release(std::span<const char> archive)>;

// What a preparation found beside the files, as the log tells it.
void log_prepared(RunLog& log, const install::Installation::Prepared& prepared) {
    using RecordState = install::Installation::Prepared::RecordState;
    const char* what_goes = prepared.dropped_listed ? ": es entfällt, was das Delta als entfallen nennt"
                                                    : ": es wird nichts entfernt";
    if (prepared.record == RecordState::unreadable)
        log.line("Der Eintrag der installierten Version ist unlesbar (" + prepared.record_problem + ")" +
                 what_goes);
    if (prepared.record == RecordState::none)
        log.line(std::string("Ohne Eintrag der installierten Version") + what_goes);
    for (const std::string& path : prepared.cleared)
        log.line("Steht der neuen Version im Weg und wird ersetzt: " + path);
    for (const std::string& path : prepared.removed)
        log.line("Entfällt mit der neuen Version: " + path);
    for (const std::string& path : prepared.kept)
        log.line("Entfällt mit der neuen Version, bleibt aber, da geändert oder nicht erreichbar: " + path);
}

// One archive, the delta or the full one (`format` 0), downloaded into memory (or taken from
// `kept`), its signature checked, read into the release it holds by `read` (which keeps what the
// release refers to), and decoded into the staging area. Its memory goes once it is prepared. The
// installed release's version, by its record, where the record names one; `downloaded` its size.
std::string prepare_one(RunContext& run, Session& session, const std::string& what,
                        const std::string& preparation, const Fetch& fetch, const ReadRelease& read,
                        KeptDownload* kept, unsigned format, std::uint64_t& downloaded) {
    base::ByteBuffer archive;
    std::optional<std::string> taken;
    auto step = run.pacing.now();
    const auto obtain = [&](bool from_kept) {
        step = run.pacing.now();
        if (from_kept) taken = kept->take(format, run.limits.max_archive_size);
        if (taken) {
            run.log.line(what + " aus dem aufbewahrten Download: " + std::to_string(taken->size()) +
                         " Bytes");
        } else {
            Transfers transfers(run, true);
            fetch(archive, transfers);
            run.log.line(what + ": " + std::to_string(archive.size()) + " Bytes in " +
                         seconds_text(run.pacing.now() - step));
        }
        const std::span<const char> bytes = taken ? std::span<const char>(taken->data(), taken->size())
                                                  : std::span<const char>(archive.data(), archive.size());
        downloaded = bytes.size();
        return read(bytes);
    };
    std::optional<install::Release> release;
    if (kept != nullptr && kept->held() == format) {
        try {
            release = obtain(true);
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            const std::string why = current_cause().text;
            taken.reset();
            kept->drop("er ist nicht verwendbar: " + why);
        }
    }
    if (!release) {
        release = obtain(false);
    }
    step = run.pacing.now();
    const auto prepared =
        session.installation().prepare(*release, [&run](std::uint64_t done, std::uint64_t total) {
            run.frontend.set_progress(done, total);
            run.pacing.keep_alive();
        });
    run.log.line(preparation + ": " + seconds_text(run.pacing.now() - step));
    log_prepared(run.log, prepared);
    // Kept once the preparation stands, beside it where it fits.
    if (kept != nullptr && !taken) kept->keep(format, {archive.data(), archive.size()});
    return prepared.record_version;
}

} // namespace

Prepared prepare_update(RunContext& run, Session& session, const Offer& offer, const std::string& installed,
                        KeptDownload* kept) {
    run.pacing.set_status(status::downloading);
    run.pacing.pump();
    const std::string& newest = offer.version;
    Trust& trust = run.system.trust;
    install::Installation& installation = session.installation();
    std::uint64_t downloaded = 0;
    const auto ready = [&](const std::string& recorded) {
        run.frontend.end_progress();
        return Prepared{Prepared::How::ready, recorded.empty() ? installed : recorded, downloaded};
    };
    // A kept full archive goes before any delta; a kept delta before the other format.
    const std::optional<unsigned> kept_kind = kept != nullptr ? kept->held() : std::nullopt;
    const int held = kept_kind ? static_cast<int>(*kept_kind) : -1;
    // A manifest whose signature verified still says what the release drops where the delta then
    // fails.
    std::optional<delta::Manifest> dropped;
    // The delta in `format`: the installed release's version by its record, or nullopt where it
    // does not serve (logged, the next one follows). A base that is no longer as the release
    // expects serves no delta: then the full archive follows at once.
    bool bases_hold = true;
    const auto from_delta = [&](unsigned format) -> std::optional<std::string> {
        const bool executables = format == 2;
        try {
            zip::ArchiveLayout layout;
            std::optional<delta::DeltaArchive> delta;
            return prepare_one(
                run, session,
                std::string(executables ? "Delta für Programmdateien" : "Delta") + " von " +
                    base::quoted(installed),
                "Vorbereitung aus dem Delta",
                [&](base::ByteBuffer& archive, update::ArchiveSink& sink) {
                    update::fetch_delta_archive(run.http, offer.server, newest, installed, archive,
                                                run.limits.max_archive_size, sink, format);
                },
                [&](std::span<const char> archive) {
                    layout = trust.verify_delta_archive(newest, installed, archive, format);
                    delta = delta::read_delta_archive(archive, layout, newest, installed, format);
                    dropped = delta->manifest;
                    return install::release_of(*delta);
                },
                kept, format, downloaded);
        } catch (const std::exception& e) {
            bases_hold = bases_hold && dynamic_cast<const install::BaseChanged*>(&e) == nullptr;
            const bool next_delta = executables && bases_hold;
            run.log.line(std::string(executables ? "Delta für Programmdateien" : "Delta") +
                         " nicht verwendbar, es folgt " +
                         (next_delta ? "das Delta: " : "das vollständige Archiv: ") + current_cause().text);
            installation.discard();
            return std::nullopt;
        }
    };
    try {
        if (trust.takes_deltas() && held != 0) {
            for (const unsigned format : {2u, 1u}) {
                if (!bases_hold) break;
                if (held == 1 && format == 2u) continue;
                if (const auto recorded = from_delta(format)) return ready(*recorded);
            }
        }
        zip::ArchiveLayout layout;
        const std::string recorded = prepare_one(
            run, session, "Download", "Vorbereitung",
            [&](base::ByteBuffer& archive, update::ArchiveSink& sink) {
                update::fetch_update_archive(run.http, offer.server, newest, archive,
                                             run.limits.max_archive_size, sink);
            },
            [&](std::span<const char> archive) {
                layout = trust.verify_update_archive(newest, archive);
                install::Release release = install::release_of(archive, layout, newest);
                if (dropped) {
                    release.dropped = install::dropped_by(*dropped);
                    release.lists_dropped = true;
                }
                return release;
            },
            kept, 0, downloaded);
        return ready(recorded);
    } catch (const Cancelled&) {
        installation.discard();
        end_cancelled(run, "während des Downloads");
        return {Prepared::How::cancelled, {}};
    } catch (const std::exception&) {
        const Cause cause = current_cause();
        run.log.line("unbekannter Fehler beim Download: " + cause.text);
        installation.discard();
        run.frontend.end_progress();
        // A right missing leads first to the instance with administrator rights, where there can
        // be one; only that one, still lacking it, refuses.
        if (cause.kind == base::FailureKind::no_write_access && !run.settings.elevated &&
            run.system.processes.can_elevate())
            return {Prepared::How::needs_rights, {}};
        // Something of the user's in the way, or a right the user lacks, is for the user to see;
        // any other cause is in the log.
        const bool for_the_user = cause.kind == base::FailureKind::installation_refused ||
                                  cause.kind == base::FailureKind::no_write_access;
        run.frontend.message_box(for_the_user ? cause.message : unknown_failure);
        return {Prepared::How::failed, {}};
    }
}

} // namespace kolbrin::app
