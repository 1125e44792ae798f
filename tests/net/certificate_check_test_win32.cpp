// What the system's chain engine and SSL policy report, in the user's words: each kind of refusal
// the Linux build names after OpenSSL's reasons has the same German sentence here, the system's
// code going to the log.
#include <gtest/gtest.h>

#include "base/civil_date.hpp"
#include "net/certificate_check_win32.hpp"

namespace kolbrin::net {
namespace {

// These sentences serve both tests, because a chain status and a policy error of the same kind
// must give the user the same words. The host name in them is the "localhost" each call passes in,
// so the two must change together.
const std::string untrusted = "Das Zertifikat des Servers localhost ist nicht vertrauenswürdig.";
const std::string expired = "Das Zertifikat des Servers localhost ist abgelaufen.";
const std::string purpose = "Das Zertifikat des Servers localhost ist nicht für einen Server ausgestellt.";
const std::string weak =
    "Das Zertifikat des Servers localhost ist zu schwach gesichert (Algorithmus oder Schlüssel).";
const std::string path_length =
    "Die Zertifikatskette des Servers localhost ist länger, als ihre Aussteller erlauben.";

// Lets one EXPECT_EQ per row judge both outcomes: no refusal becomes the empty string, which the
// tables use for a certificate that is accepted.
std::string message_of(const std::optional<base::Failure>& refusal) {
    return refusal ? refusal->message() : "";
}

TEST(CertificateCheck, EachChainStatusSaysWhyInGerman) {
    // The clock is an argument of chain_refusal, so a fixed time makes the rows repeatable;
    // `later` lies an hour after it.
    const std::int64_t now = 1'800'000'000, later = now + 3600;
    struct Case {
        unsigned long trust;
        // The beginning of the validity, where known. It decides what CERT_TRUST_IS_NOT_TIME_VALID
        // means: a start after `now` gives the "erst ab" sentence, while one in the past, or none,
        // gives the expired one.
        std::optional<std::int64_t> start;
        std::string message; // empty: none
    } cases[] = {
        {0, std::nullopt, ""},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, std::nullopt, untrusted},
        {CERT_TRUST_IS_PARTIAL_CHAIN, std::nullopt, untrusted},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, std::nullopt, untrusted},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, std::nullopt, purpose},
        {CERT_TRUST_HAS_WEAK_SIGNATURE, std::nullopt, weak},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, std::nullopt, path_length},
        {CERT_TRUST_IS_NOT_TIME_VALID, now - 3600, expired},
        {CERT_TRUST_IS_NOT_TIME_VALID, std::nullopt, expired},
        {CERT_TRUST_IS_NOT_TIME_VALID, later,
         "Das Zertifikat des Servers ist erst ab " + base::utc_time_text(later) +
             " gültig; geht die Uhr dieses Rechners richtig?"},
        // An untrusted root says so before anything else the chain has.
        {CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_HAS_WEAK_SIGNATURE, std::nullopt, untrusted},
    };
    // The status is a set of flag bits, so a failing row prints it in hex.
    for (const Case& c : cases)
        EXPECT_EQ(message_of(chain_refusal(c.trust, "localhost", c.start, now)), c.message)
            << std::hex << c.trust;
    const auto weak_refusal = chain_refusal(CERT_TRUST_HAS_WEAK_SIGNATURE, "localhost", std::nullopt, now);
    // An assertion that ends the test, since the next line dereferences the optional.
    ASSERT_TRUE(weak_refusal);
    EXPECT_EQ(weak_refusal->kind(), base::FailureKind::tls);
}

TEST(CertificateCheck, EachPolicyVerdictSaysWhyInGerman) {
    struct Case {
        // The last row shows the fallback: an error without a sentence of its own gives the
        // general one about the failed connection.
        long error;
        std::string message;
    } cases[] = {
        {S_OK, ""},
        {static_cast<long>(CERT_E_EXPIRED), expired},
        {static_cast<long>(CERT_E_CN_NO_MATCH), "Das Zertifikat des Servers gilt nicht für localhost."},
        {static_cast<long>(CERT_E_UNTRUSTEDROOT), untrusted},
        {static_cast<long>(CERT_E_CHAINING), untrusted},
        {static_cast<long>(TRUST_E_CERT_SIGNATURE), untrusted},
        {static_cast<long>(CERT_E_WRONG_USAGE), purpose},
        {static_cast<long>(CERT_E_PATHLENCONST), path_length},
        {static_cast<long>(CERT_E_REVOKED), "Die sichere Verbindung zu localhost ist gescheitert."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_of(policy_refusal(c.error, "localhost")), c.message) << std::hex << c.error;
}

} // namespace
} // namespace kolbrin::net
