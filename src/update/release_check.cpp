// Portable code only.
#include "update/release_check.hpp"

#include "base/failure.hpp"
#include "signature/update_signature.hpp"
#include "update/rollout.hpp"

namespace kolbrin::update {
namespace {

// Turns the server's answer into a verdict, or throws through refuse, which does not return. A
// missing statement is settled first; a present one is parsed, then checked for signature, expiry
// and order against the last accepted one, and only then is the verdict filled. Nothing is stored
// here, so the order check works only if the caller keeps the returned accepted pair and passes it
// in next time.
[[noreturn]] void refuse(const std::string& message) {
    throw base::Failure(message, base::FailureKind::release_statement);
}

} // namespace

ReleaseVerdict judge_release_statement(std::optional<std::string_view> text,
                                       const std::vector<signature::PublicKey>& keys,
                                       const std::optional<AcceptedStatement>& accepted, bool required,
                                       Seconds now, std::string_view identifier) {
    ReleaseVerdict verdict;
    if (!text) {
        // Once a statement was accepted, a server without one may be replaying the past.
        if (accepted || required) refuse(message_statement_gone);
        // The other fields keep their defaults, offered being false, so this flag has to be read
        // first.
        verdict.without_statement = true;
        return verdict;
    }
    base::ParseError error;
    const auto statement = parse_release_statement(*text, &error);
    if (!statement) refuse("Die Versionsangabe des Servers ist beschädigt (" + error.text() + ")");
    if (!signature::release_statement_signed(statement->signed_text, statement->signature, keys))
        refuse(message_statement_unsigned);
    // Only the expiry and the phased share depend on the local clock.
    if (now > statement->expires)
        refuse("Die Versionsangabe des Servers ist abgelaufen (gültig bis " + statement->expires_text + ")");
    // Covers the signature line too: the same content and sequence under a different signature is
    // refused.
    const base::Sha256Digest digest = base::sha256(*text);
    if (accepted && (statement->sequence < accepted->sequence ||
                     (statement->sequence == accepted->sequence && digest != accepted->digest)))
        refuse(message_statement_older);
    verdict.version = statement->version;
    verdict.share = current_share(*statement, now);
    verdict.offered = offered(identifier, statement->version, verdict.share);
    // Reported, not refused; until that time current_share stays at the starting rollout.
    verdict.issued_in_future = statement->issued > now;
    verdict.accepted = {statement->sequence, digest};
    return verdict;
}

} // namespace kolbrin::update
