// Portable code only.
#include "net/tls.hpp"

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

// `reason` is appended unchanged as the end of the message.
base::Failure tls_failure(const std::string& host, const std::string& reason) {
    return base::Failure("Die sichere Verbindung zu " + host + " ist gescheitert: " + reason,
                         base::FailureKind::tls);
}

} // namespace kolbrin::net
