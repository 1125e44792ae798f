// Portable code only.
#include "net/tls.hpp"

#include "base/civil_date.hpp"
#include "base/text.hpp"

namespace kolbrin::net {

// Builds the failures of a secure connection as values: nothing is thrown here, so the caller
// writes the throw itself. Each function pairs a German message naming the host with the failure
// kind that code can tell apart without reading the text.
base::Failure untrusted_certificate(const std::string& host) {
    return base::Failure("Das Zertifikat des Servers " + host + " ist nicht vertrauenswürdig.",
                         base::FailureKind::certificate_untrusted);
}

base::Failure expired_certificate(const std::string& host) {
    return base::Failure("Das Zertifikat des Servers " + host + " ist abgelaufen.",
                         base::FailureKind::certificate_expired);
}

base::Failure certificate_for_another_name(const std::string& host) {
    return base::Failure("Das Zertifikat des Servers gilt nicht für " + host + ".",
                         base::FailureKind::certificate_name);
}

base::Failure certificate_not_yet_valid(const std::string& host, std::int64_t valid_from,
                                        const std::string& reason) {
    return base::Failure("Das Zertifikat des Servers ist erst ab " + base::utc_time_text(valid_from) +
                             " gültig; geht die Uhr dieses Rechners richtig?",
                         base::FailureKind::certificate_expired, host + ": " + reason);
}

base::Failure tls_failure(const std::string& host, TlsTrouble trouble, const std::string& reason) {
    std::string message;
    switch (trouble) {
    case TlsTrouble::purpose:
        message = "Das Zertifikat des Servers " + host + " ist nicht für einen Server ausgestellt.";
        break;
    case TlsTrouble::weak:
        message =
            "Das Zertifikat des Servers " + host + " ist zu schwach gesichert (Algorithmus oder Schlüssel).";
        break;
    case TlsTrouble::path_length:
        message = "Die Zertifikatskette des Servers " + host + " ist länger, als ihre Aussteller erlauben.";
        break;
    case TlsTrouble::protocol:
        message = "Der Server " + host +
                  " und der Updater sprechen keine gemeinsame Version von TLS (der Updater spricht TLS 1.2 "
                  "und neuer).";
        break;
    case TlsTrouble::other:
        message = "Die sichere Verbindung zu " + host + " ist gescheitert.";
        break;
    }
    return base::Failure(message, base::FailureKind::tls, reason);
}

bool certificate_name_matches(std::string_view name, std::string_view host) {
    const auto equal = [](std::string_view a, std::string_view b) {
        return base::equals_ignoring_case(a, b);
    };
    if (name.empty() || host.empty()) return false;
    if (name.find('*') == std::string_view::npos) return equal(name, host);
    if (!name.starts_with("*.")) return false;
    const std::string_view rest = name.substr(1); // ".kolbrin.test"
    if (rest.find('*') != std::string_view::npos || rest.find('.', 1) == std::string_view::npos) return false;
    const std::size_t dot = host.find('.');
    return dot != std::string_view::npos && dot > 0 && equal(host.substr(dot), rest);
}

} // namespace kolbrin::net
