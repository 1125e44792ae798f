// Portable code only.
#include "update/release_check.hpp"

#include <algorithm>

#include "base/failure.hpp"
#include "base/numbers.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "signature/update_signature.hpp"
#include "update/channels.hpp"
#include "update/rollout.hpp"

namespace kolbrin::update {
namespace {

// Decides what a run makes of the server's release statement. judge_release_statement parses the
// text, then checks signature, expiry and sequence in that order, and throws through refuse at the
// first fault. A statement that passes fills the verdict, whose AcceptedStatement can be written
// and read back by the format and parse functions and given to the next run as `accepted`. Nothing
// is stored here: clock, keys and identifier come from the caller.
[[noreturn]] void refuse(const std::string& message) {
    throw base::Failure(message, base::FailureKind::release_statement);
}

} // namespace

std::string format_accepted_statement(const AcceptedStatement& accepted) {
    return "sequence " + std::to_string(accepted.sequence) + "\nsha256 " + base::to_hex(accepted.digest) +
           "\n";
}

std::optional<AcceptedStatement> parse_accepted_statement(std::string_view text) {
    std::string_view sequence_line, digest_line;
    if (!base::take_line(text, sequence_line) || !base::take_line(text, digest_line) || !text.empty() ||
        !sequence_line.starts_with("sequence ") || !digest_line.starts_with("sha256 "))
        return std::nullopt;
    AcceptedStatement accepted;
    // The offsets 9 and 7 are the lengths of the prefixes tested above. "sequence 07" is refused,
    // so a number has one spelling.
    const auto sequence = base::parse_decimal(sequence_line.substr(9), base::LeadingZeros::refused);
    const std::string_view hex = digest_line.substr(7);
    if (!sequence || !base::from_hex(hex, accepted.digest)) return std::nullopt;
    accepted.sequence = *sequence;
    return accepted;
}

std::string new_rollout_identifier() {
    std::uint8_t bits[16];
    base::random_bytes(bits);
    return base::to_hex(bits);
}

bool is_rollout_identifier(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return base::hex_digit(c, false) >= 0; });
}

ReleaseVerdict judge_release_statement(std::optional<std::string_view> text,
                                       const std::vector<signature::PublicKey>& keys,
                                       const std::optional<AcceptedStatement>& accepted, bool required,
                                       Seconds now, const std::function<std::string()>& identifier,
                                       std::string_view channel) {
    ReleaseVerdict verdict;
    if (!text) {
        // Once a statement was accepted, a server without one may be replaying the past.
        if (accepted || required) refuse(message_statement_gone);
        // `accepted` keeps its defaults on this path and `offered` stays false, so
        // `without_statement` has to be looked at first.
        verdict.without_statement = true;
        return verdict;
    }
    base::ParseError error;
    const auto statement = parse_release_statement(*text, &error);
    if (!statement) refuse("Die Versionsangabe des Servers ist beschädigt (" + error.text() + ")");
    // signed_channel turns "stable" into an empty name, which selects the default subject; passed
    // unchanged, it would select a channel subject instead.
    if (!signature::release_statement_signed(statement->signed_text, statement->signature, keys,
                                             signed_channel(channel)))
        refuse(message_statement_unsigned);
    // Only the expiry and the phased share depend on the local clock.
    if (now > statement->expires)
        refuse("Die Versionsangabe des Servers ist abgelaufen (gültig bis " + statement->expires_text + ")");
    // The digest covers the whole text, signature included, so the same content with different
    // signature bytes counts as another statement.
    const base::Sha256Digest digest = base::sha256(*text);
    // After sequence 12, 11 is refused, 12 passes only with identical bytes, and 13 passes.
    if (accepted && (statement->sequence < accepted->sequence ||
                     (statement->sequence == accepted->sequence && digest != accepted->digest)))
        refuse(message_statement_older);
    verdict.version = statement->version;
    verdict.share = current_share(*statement, now);
    // A share of 10'000 or 0 settles the result before identifier() is called; 2'500, a quarter,
    // leaves it to offered().
    verdict.offered = verdict.share == 10'000 ||
                      (verdict.share > 0 && offered(identifier(), statement->version, verdict.share));
    // An issue time ahead of the local clock is reported, not refused.
    verdict.issued_in_future = statement->issued > now;
    verdict.issued = statement->issued;
    verdict.expires_text = statement->expires_text;
    // Set even when the version is not offered, so an installation outside the share can still
    // refuse older statements later.
    verdict.accepted = {statement->sequence, digest};
    return verdict;
}

} // namespace kolbrin::update
