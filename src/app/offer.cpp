// Portable code only: the offer as a step of the run: the notes, the skip, and the question
// whether to update; and the end where nothing new is offered.
#include "app/kept_download.hpp"
#include "app/updatemain.hpp"
#include "base/text.hpp"
#include "update/version.hpp"

namespace kolbrin::app {

// The notes, the skip and the question: whether the user accepted the update of `offer`. Where
// not, the run has ended (its countdown done).
bool TForm1::offer_accepted(const Offer& offer, const std::string& installed) {
    // A quiet run was asked for by whoever runs it: no notes, no question, no skip of the user's.
    if (settings_.quiet) return true;
    std::optional<update::ReleaseNotes> notes;
    try {
        notes = fetch_offer_notes(run_, offer);
    } catch (const Cancelled&) {
        end_cancelled(run_, "während der Abfrage der Neuigkeiten");
        closing_countdown();
        return false;
    }
    if (skip_holds(offer, notes)) return false;
    const bool skipped = settings_.policies.allow_skip.value_or(true) && session_.skipped(offer.version);
    UpdateQuestion question =
        offer_question(run_, offer, installed,
                       session_.has_installation() ? session_.installation().recorded_version() : "", notes);
    // Where a run in the background could prepare the next update, the question offers it.
    if (session_.writable() && !settings_.policies.background)
        question.check_box =
            UpdateQuestion::CheckBox{"Updates künftig im Hintergrund laden", settings_.background};
    const UpdateReply reply = frontend_.ask_update(question);
    const UpdateAnswer answer = reply.answer;
    if (answer == UpdateAnswer::ok && question.check_box && reply.checked != settings_.background)
        set_background(reply.checked, "mit der Frage nach dem Update");
    if (answer == UpdateAnswer::skip) {
        session_.remember_skipped(offer.version);
    } else if (skipped) {
        session_.forget_skipped(offer.version); // asked for, or important: the skip is over
    }
    if (answer == UpdateAnswer::ok) return true;
    if (answer == UpdateAnswer::cancel) log_.line("Update abgelehnt");
    closing_countdown();
    return false;
}

// Whether the user skipped `offer`'s version and it stays skipped (logged, the run ended): a
// version the user skipped is not offered again, unless the user asks now, or its publisher has
// since marked it important. Where a policy allows no skip, none the user made counts either.
bool TForm1::skip_holds(const Offer& offer, const std::optional<update::ReleaseNotes>& notes) {
    const bool skipped = settings_.policies.allow_skip.value_or(true) && session_.skipped(offer.version);
    if (skipped && notes && notes->important) {
        log_.line("Version " + base::quoted(offer.version) +
                  " war übersprungen, ist aber als wichtig bezeichnet");
    } else if (skipped && settings_.asked_by_user) {
        log_.line("Version " + base::quoted(offer.version) + " war übersprungen; die Suche ist erbeten");
    } else if (skipped) {
        log_.line("Version " + offer.version + " übersprungen");
        no_new_version("");
        return true;
    }
    return false;
}

// "Keine neue Version", and why, in the log; its own countdown, not the closing one. What a run in
// the background kept goes: its version is not (or no longer) offered.
void TForm1::no_new_version(const std::string& why) {
    log_.line("Keine neue Version" + why);
    if (background_)
        KeptDownload::drop_all(run_, session_.installation().kept().folder(), "nicht mehr angeboten");
    count_down(status::no_new_version, 3);
}

} // namespace kolbrin::app
