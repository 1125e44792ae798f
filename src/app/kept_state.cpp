// Portable code only: what the run keeps from one run to the next, and where: the installation's
// own folder, or this user's folder for the installation where that cannot be written (and the
// user's list of undone versions for every installation beside it).
#include "app/session.hpp"

#include <algorithm>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "install/names.hpp"
#include "update/channels.hpp"
#include "update/release_check.hpp"
#include "update/release_statement.hpp"
#include "update/version.hpp"

namespace kolbrin::app {
namespace {

// The updater's own small files for the release statement: the one accepted last and this
// installation's rollout identifier; each a line or two.
constexpr const char* accepted_statement_name = install::names::statement;
constexpr const char* identifier_name = install::names::identifier;
constexpr std::uint64_t max_kept_size = 4096;

base::Failure unusable_statement(const std::string& folder) {
    return base::Failure("Die zuletzt angenommene Versionsangabe in " + folder +
                             " kann nicht gelesen oder geschrieben werden.",
                         base::FailureKind::release_statement);
}

// Whether `list` names `number`: versions compare as numbers, "1.50" is "1.5".
bool lists_version(const std::vector<std::string>& list, const update::VersionNumber& number) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
        try {
            const update::VersionNumber value = update::parse_version_number(entry);
            return !update::update_offered(value, number) && !update::update_offered(number, value);
        } catch (const base::Failure&) {
            return false; // not a version: nothing of the updater's
        }
    });
}

} // namespace

// The versions whose release did not start here: those the installation's own folder lists (which
// every user reads, also one who may not write it), those of this user's folder for it, and those
// of the user's list for every installation.
bool Session::undone(const std::string& version) {
    const update::VersionNumber number = update::parse_version_number(version);
    const auto listed = [&](const std::vector<std::string>& list) { return lists_version(list, number); };
    if (installation_ && listed(installation_->kept().undone())) return true;
    if (install::KeptFiles* own = user_kept(false); own && listed(own->undone())) return true;
    install::KeptFiles* shared = user_shared();
    return shared != nullptr && listed(shared->undone());
}

// The versions the user skipped are this user's choice for this installation: kept where the run
// keeps its state.
bool Session::skipped(const std::string& version) {
    install::KeptFiles* place = writable_ ? &installation_->kept() : user_kept(false);
    return place != nullptr &&
           lists_version(place->versions(install::names::skipped), update::parse_version_number(version));
}

// Every entry that names `version` is dropped, and where `keep` says so the version added: the list
// holds each version once. A list that cannot be written is logged only: the version is offered
// again.
void Session::change_skipped(const std::string& version, bool keep) {
    install::KeptFiles* place = kept();
    const std::string what = keep ? "Die übersprungene Version" : "Das Überspringen der Version";
    if (place == nullptr) {
        run_.log.line(what + " " + base::quoted(version) +
                      " kann nicht vermerkt werden: kein Ort für den Zustand");
        return;
    }
    const update::VersionNumber number = update::parse_version_number(version);
    std::vector<std::string> list = place->versions(install::names::skipped);
    const std::size_t had = list.size();
    std::erase_if(list, [&](const std::string& entry) { return lists_version({entry}, number); });
    if (!keep && list.size() == had) return;
    if (keep) list.push_back(version);
    try {
        place->write_versions(install::names::skipped, list);
        run_.log.line(keep ? "Version " + base::quoted(version) +
                                 " übersprungen: sie wird nicht wieder angeboten"
                           : "Version " + base::quoted(version) + " wird nicht mehr übersprungen");
    } catch (const base::Failure& f) {
        run_.log.line(what + " " + base::quoted(version) + " kann nicht vermerkt werden: " + f.message());
    }
}

// Noted where this run keeps its state; where that is the user's folder, in the user's list for
// every installation too, which older updaters read (an undo may bring one back).
void Session::remember_undone(const std::string& version) {
    install::KeptFiles* place = kept();
    if (place == nullptr) {
        run_.log.line("Die zurückgenommene Version kann nicht vermerkt werden: kein Ort für den Zustand");
        return;
    }
    for (install::KeptFiles* kept : {place, place == user_kept_.get() ? user_shared_.get() : nullptr}) {
        if (kept == nullptr) continue;
        try {
            kept->remember_undone(version);
        } catch (const base::Failure& f) {
            run_.log.line("Die zurückgenommene Version kann nicht vermerkt werden: " + f.message());
        }
    }
}

// Where the run keeps its state: the installation's own folder, or the user's for it where that
// cannot be written; none where there is no place at all (no folder of the user's, or one that may
// not be used): the run goes on as a first run.
install::KeptFiles* Session::kept() {
    return writable_ ? &installation_->kept() : user_kept(true);
}

// This user's own folder for the installation's state (and the user's folder for every
// installation beside it), checked the first time it is needed and made where `make` says so (an
// instance with administrator rights uses none: a link planted there would lead its writes
// anywhere). Null where there is none, or it may not be used (logged once).
install::KeptFiles* Session::user_kept(bool make) {
    if (run_.settings.elevated || run_.settings.user_state_directory.empty()) return nullptr;
    if (user_kept_) return user_kept_.get();
    if (!user_folder_usable(run_.settings.user_state_directory, make)) return nullptr;
    user_kept_ = std::make_unique<install::KeptFiles>(run_.files, run_.settings.user_state_directory, true);
    user_shared();
    return user_kept_.get();
}

// Whether `folder` of the user's (the one for the installation, or the user's folder for the updater
// itself) stands, made where `make` says so, and may be used: a refusal is logged once and holds
// for the rest of the run.
bool Session::user_folder_usable(const std::string& folder, bool make) {
    if (user_folder_refused_) return false;
    try {
        return run_.files.private_folder(run_.settings.user_shared_directory, folder,
                                         make); // false: none yet
    } catch (const base::Failure& f) {
        run_.log.line("Der eigene Ordner " + base::quoted(folder) + " wird nicht verwendet: " + f.message());
        user_folder_refused_ = true;
        return false;
    }
}

// The user's folder for the updater itself, with the list of versions undone for every
// installation; checked as user_kept checks the folder for one, never made here.
install::KeptFiles* Session::user_shared() {
    if (run_.settings.elevated || run_.settings.user_shared_directory.empty()) return nullptr;
    if (user_shared_) return user_shared_.get();
    if (!user_folder_usable(run_.settings.user_shared_directory, false)) return nullptr;
    user_shared_ =
        std::make_unique<install::KeptFiles>(run_.files, run_.settings.user_shared_directory, true);
    // Older updaters kept one statement and one identifier for every installation and server.
    for (const char* flat : {accepted_statement_name, identifier_name})
        if (user_shared_->find(flat, 0).present)
            run_.log.line(base::quoted(user_shared_->path(flat)) +
                          " gilt für keine einzelne Installation und wird übergangen");
    return user_shared_.get();
}

// The run's log where the installation's update.log cannot be written: in the user's folder for
// the installation, where there is one.
void Session::log_elsewhere(const std::string& why) {
    if (run_.log.is_open()) return;
    install::KeptFiles* own = user_kept(true);
    if (own == nullptr) {
        run_.log.line("Das Protokoll kann nirgends geschrieben werden, da " + why);
        return;
    }
    if (run_.log.move_to(own->path(run_log_name)))
        run_.log.line("Das Protokoll steht in " + own->path(run_log_name) + ", da " + why);
}

// This installation's rollout identifier, drawn the first time one is needed and kept.
std::string Session::rollout_identifier() {
    // The share within the rollout is the first instance's to decide (its identifier may live in
    // the user's folder): an instance with administrator rights draws none.
    if (run_.settings.elevated) return std::string(32, '0');
    // The installation's own, where it has one: read also where it cannot be written.
    const auto text = installation_->kept().read(identifier_name, max_kept_size);
    if (text && update::is_rollout_identifier(*text)) return *text;
    install::KeptFiles* place = kept();
    std::optional<std::string> kept_text;
    if (place != nullptr && place != &installation_->kept()) {
        kept_text = place->read(identifier_name, max_kept_size);
        if (kept_text && update::is_rollout_identifier(*kept_text)) return *kept_text;
    }
    const std::string fresh = update::new_rollout_identifier();
    try {
        if (place == nullptr) throw base::Failure("kein Ort für den Zustand");
        place->write(identifier_name, fresh);
        run_.log.line(text || kept_text ? "Die Kennung dieser Installation war unlesbar und wurde neu gezogen"
                                        : "Die Kennung dieser Installation wurde gezogen");
    } catch (const base::Failure& f) {
        run_.log.line("Die Kennung dieser Installation kann nicht vermerkt werden: " + f.message());
        identifier_unkept_ = true;
    }
    return fresh;
}

// The statement this installation accepted last, of the installation's own (read also where it
// cannot be written) and the user's the one of the higher sequence. One that cannot be read fails
// closed: taken as none, an older statement or a missing one would pass.
std::optional<update::AcceptedStatement> Session::accepted_statement(const std::string& channel) {
    const std::string name = install::names::channel_statement(channel);
    std::optional<update::AcceptedStatement> accepted;
    install::KeptFiles* place = kept();
    for (install::KeptFiles* kept :
         {&installation_->kept(), place == &installation_->kept() ? nullptr : place}) {
        if (kept == nullptr) continue;
        const auto found = kept->find(name, max_kept_size);
        if (!found.present) continue;
        const auto parsed = found.text ? update::parse_accepted_statement(*found.text) : std::nullopt;
        if (!parsed) throw unusable_statement(kept->folder());
        if (!accepted || parsed->sequence > accepted->sequence) accepted = parsed;
    }
    if (place == nullptr)
        run_.log.line("Kein Ort für den Zustand des Updaters: die Suche gilt als die erste");
    return accepted;
}

// The statement accepted now, kept where this run keeps its state; where it cannot be written
// there, the run refuses as for one that cannot be read.
void Session::keep_accepted_statement(const update::AcceptedStatement& accepted, const std::string& channel,
                                      const std::string& expires_text) {
    const std::string name = install::names::channel_statement(channel);
    install::KeptFiles* place = kept();
    if (place == nullptr) return;
    try {
        place->write(name, update::format_accepted_statement(accepted));
    } catch (const base::Failure& f) {
        run_.log.line("Die angenommene Versionsangabe kann nicht vermerkt werden: " + f.message());
        throw unusable_statement(place->folder());
    }
    // Only what update --status tells: a failure here costs nothing else.
    try {
        if (!expires_text.empty()) place->write(install::names::channel_expiry(channel), expires_text + "\n");
    } catch (const base::Failure& f) {
        run_.log.line("Die Gültigkeit der Versionsangabe kann nicht vermerkt werden: " + f.message());
    }
}

std::string Session::accepted_expiry(const std::string& channel) {
    install::KeptFiles* place = kept();
    if (place == nullptr) return {};
    std::string text = place->read(install::names::channel_expiry(channel), 64).value_or("");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return update::parse_utc_time(text) ? text : std::string();
}

// A policy's channel first; then the user's choice, kept where this run keeps its state (or, where
// that is the user's folder and it has none, in the installation's own, which the installation's
// owner may have chosen); then stable. A kept name that is none is logged and passed over.
Session::Channel Session::channel() {
    const Settings& settings = run_.settings;
    if (settings.policies.channel) return {*settings.policies.channel, Channel::By::policy};
    if (settings.elevated) return {settings.elevated->channel, Channel::By::user};
    for (install::KeptFiles* place : {kept(), installation_ ? &installation_->kept() : nullptr}) {
        if (place == nullptr) continue;
        const auto found = place->find(install::names::channel, max_kept_size);
        if (!found.present) continue;
        std::string name = found.text.value_or("");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (update::is_channel_name(name)) return {name, Channel::By::user};
        run_.log.line("Der vermerkte Kanal in " + place->folder() + " ist keiner und wird übergangen");
        break;
    }
    return {};
}

void Session::choose_channel(const std::string& name) {
    install::KeptFiles* place = kept();
    if (place == nullptr) throw base::Failure("Kein Ort für den Zustand des Updaters");
    place->write(install::names::channel, name + "\n");
}

} // namespace kolbrin::app
