// Portable code only.
#include "base/failure.hpp"

namespace kolbrin::base {

// Maps each failure kind to a fixed German label through a switch with a case for every enumerator
// and no default, so a compiler that checks switches over enums can point out a kind added without
// a label. The labels are string literals: the pointer stays valid and the caller frees nothing.
const char* kind_name(FailureKind kind) {
    switch (kind) {
    // Also the label of a failure built from its text alone, since the constructor of Failure
    // falls back to this kind.
    case FailureKind::other:
        return "sonstiger Fehler";
    case FailureKind::setting:
        return "Einstellung";
    case FailureKind::network:
        return "Netzwerk";
    case FailureKind::connection_lost:
        return "Verbindung verloren";
    case FailureKind::read_timeout:
        return "Zeitüberschreitung";
    case FailureKind::certificate_untrusted:
        return "Zertifikat nicht vertrauenswürdig";
    case FailureKind::certificate_expired:
        return "Zertifikat abgelaufen";
    case FailureKind::certificate_name:
        return "Zertifikat für einen anderen Namen";
    case FailureKind::tls:
        return "TLS";
    case FailureKind::too_large:
        return "zu groß";
    case FailureKind::http_status:
        return "HTTP-Status";
    case FailureKind::version_text:
        return "Versionstext";
    case FailureKind::archive_damaged:
        return "Archiv";
    case FailureKind::release_statement:
        return "Versionsangabe";
    case FailureKind::signature:
        return "Signatur";
    case FailureKind::file_system:
        return "Dateisystem";
    case FailureKind::installation_refused:
        return "Installation verweigert";
    case FailureKind::no_write_access:
        return "keine Schreibrechte";
    case FailureKind::locked:
        return "gesperrt";
    case FailureKind::commit_undone:
        return "Installation zurückgenommen";
    case FailureKind::commit_unfinished:
        return "Installation unvollendet";
    }
    // Reached only by a value outside the enumerators, which would otherwise run off the end
    // without a result.
    return "unbekannt";
}

} // namespace kolbrin::base
