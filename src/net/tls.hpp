// Portable interface to the platform's TLS client (tls_linux.cpp: OpenSSL's libssl; tls_win32.cpp:
// Schannel through SSPI). The session runs over the project's own Connection and never waits: a
// step that needs bytes the socket does not hold yet says so, and the caller waits for them under
// its own deadlines and ticks (channel.cpp). Both platforms speak TLS 1.2 or newer only, send the
// server's name (SNI, for a name, not an address) and ALPN "http/1.1", verify the server's chain
// against the system's trust store and its name against the host requested, and never offer a
// way past a failed check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "net/socket.hpp"
#include "net/url.hpp"

namespace kolbrin::net {

// The failures of the check of a server, each a kind of its own in the log.
base::Failure untrusted_certificate(const std::string& host);
base::Failure expired_certificate(const std::string& host);
base::Failure certificate_for_another_name(const std::string& host);
// A certificate valid only from `valid_from` (seconds since 1970, UTC) on.
base::Failure certificate_not_yet_valid(const std::string& host, std::int64_t valid_from,
                                        const std::string& reason);

// What else went wrong with a secure connection, as far as the user can act on it; each has a
// German sentence of its own, the library's reason going to the log.
enum class TlsTrouble {
    other,       // "Die sichere Verbindung zu HOST ist gescheitert."
    purpose,     // a certificate not made for a server
    weak,        // too weak a signature algorithm or key
    path_length, // a chain longer than an issuer allows
    protocol,    // no version of TLS that both the server and the updater speak
};
base::Failure tls_failure(const std::string& host, TlsTrouble trouble, const std::string& reason);
inline base::Failure tls_failure(const std::string& host, const std::string& reason) {
    return tls_failure(host, TlsTrouble::other, reason);
}

// Whether a DNS name a certificate carries names `host` (RFC 6125, 6.4, as browsers, curl and the
// CA/Browser rules take it): equal but for the case of ASCII letters, or a left-most label that is
// "*" alone, standing for exactly one label of the host, before at least two more; no other
// wildcard ("sec*.kolbrin.test", "*ure.kolbrin.test" and "*.test" name nothing).
bool certificate_name_matches(std::string_view name, std::string_view host);

// One TLS session over a connection that stays open under it.
class TlsSession {
public:
    virtual ~TlsSession() = default;
    // One step of the handshake with what the connection holds now, sending what is due; true
    // once it is complete and the server checked. Throws the failures above.
    virtual bool handshake() = 0;
    // Sends all of `data`, encrypted.
    virtual void send_all(const char* data, std::size_t size) = 0;
    // Reads what is there without waiting: at most `size` bytes of data; 0 once the peer has
    // closed the session or the connection; nullopt when no whole record is there yet (or only
    // one without data, as a TLS 1.3 session ticket).
    virtual std::optional<std::size_t> read(char* data, std::size_t size) = 0;
    // Whether the session holds data or bytes of records already received, which the connection
    // will not signal again.
    virtual bool holds_input() const = 0;
    // Sends the close_notify alert, as far as the connection takes it.
    virtual void close() = 0;
};

// What the connections of one client share: the trust settings and the sessions the next
// connection to the same server resumes.
class TlsContext {
public:
    virtual ~TlsContext() = default;
    // A session with `server` over `connection`, whose handshake has not begun.
    virtual std::unique_ptr<TlsSession> open(Connection& connection, const Authority& server) = 0;
    // The platform's context; what it cannot set up fails as tls_failure.
    static std::shared_ptr<TlsContext> make_system();
};

} // namespace kolbrin::net
