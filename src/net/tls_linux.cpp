// Linux only: TLS by OpenSSL's libssl over the project's own Connection (a BIO of ours that never
// waits), the system's trust store, and the server's name checked by SSL_set1_host. No revocation
// check, as curl with OpenSSL does by default.
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include "base/civil_date.hpp"
#include "net/net_failure.hpp"

namespace kolbrin::net {
namespace {

// The library's newest error, its reason for the log; the queue is emptied.
struct LibraryError {
    unsigned long code = 0;
    std::string reason;
};
LibraryError library_error(const char* fallback) {
    unsigned long code = 0, last = 0;
    while ((code = ::ERR_get_error()) != 0)
        last = code;
    const char* reason = last != 0 ? ::ERR_reason_error_string(last) : nullptr;
    return {last, reason != nullptr ? reason : fallback};
}
std::string library_reason(const char* fallback) {
    return library_error(fallback).reason;
}

// A handshake the library refused, in the user's words: no version both sides speak, or another
// fault.
base::Failure handshake_failure(const std::string& host, const LibraryError& error) {
    switch (ERR_GET_REASON(error.code)) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
        return tls_failure(host, TlsTrouble::protocol, error.reason);
    default:
        return tls_failure(host, TlsTrouble::other, error.reason);
    }
}

// Seconds since 1970 of an ASN.1 time; nullopt where it does not convert.
std::optional<std::int64_t> seconds_of(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ::ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
    return base::days_from_civil(
               {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)}) *
               86400 +
           tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The BIO that reads and writes the Connection: a read finds what the socket holds now, or asks
// to be retried; a write sends all.
class ConnectionBio {
public:
    static BIO* make(Connection& connection) {
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = ::BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kolbrin connection");
            ::BIO_meth_set_read_ex(m, &read);
            ::BIO_meth_set_write_ex(m, &write);
            ::BIO_meth_set_ctrl(m, &control);
            return m;
        }();
        BIO* bio = ::BIO_new(method);
        if (bio == nullptr) return nullptr;
        ::BIO_set_data(bio, &connection);
        ::BIO_set_init(bio, 1);
        return bio;
    }

private:
    static Connection& of(BIO* bio) { return *static_cast<Connection*>(::BIO_get_data(bio)); }

    // A socket failure cannot pass through OpenSSL's C frames: it is kept and thrown again once
    // the call into the library has returned.
    static int read(BIO* bio, char* data, std::size_t size, std::size_t* done) {
        BIO_clear_retry_flags(bio);
        Connection& connection = of(bio);
        try {
            const std::optional<std::size_t> got = connection.receive_now(data, size);
            if (!got) {
                BIO_set_retry_read(bio);
                return 0;
            }
            *done = *got;
        } catch (const base::Failure& failure) {
            pending_failure() = failure;
            return 0;
        }
        if (*done == 0) {
            ::BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        return 1;
    }
    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
        BIO_clear_retry_flags(bio);
        try {
            of(bio).send_all(data, size);
        } catch (const base::Failure& failure) {
            pending_failure() = failure;
            return 0;
        }
        *done = size;
        return 1;
    }
    static long control(BIO* bio, int command, long, void*) {
        switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return ::BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
        default:
            return 0;
        }
    }

public:
    static std::optional<base::Failure>& pending_failure() {
        thread_local std::optional<base::Failure> failure;
        return failure;
    }
    static void throw_pending() {
        if (auto& failure = pending_failure()) {
            const base::Failure copy = *failure;
            failure.reset();
            throw copy;
        }
    }
};

class OpenSslContext;

class OpenSslSession : public TlsSession {
public:
    OpenSslSession(SSL* ssl, const Authority& server, OpenSslContext& context)
        : ssl_(ssl), server_(server), context_(context) {}
    ~OpenSslSession() override { ::SSL_free(ssl_); }

    bool handshake() override {
        ::ERR_clear_error();
        const int result = ::SSL_connect(ssl_);
        ConnectionBio::throw_pending();
        if (result == 1) return true;
        const int error = ::SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ) return false;
        const long verified = ::SSL_get_verify_result(ssl_);
        if (verified != X509_V_OK) throw verification_failure(verified);
        if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN)
            throw handshake_failure(server_.host,
                                    library_error("Die Verbindung wurde vom Server geschlossen"));
        throw handshake_failure(server_.host, library_error("unbekannter Fehler"));
    }

    void send_all(const char* data, std::size_t size) override {
        while (size > 0) {
            ::ERR_clear_error();
            std::size_t written = 0;
            const int result = ::SSL_write_ex(ssl_, data, size, &written);
            ConnectionBio::throw_pending();
            if (result != 1) throw tls_failure(server_.host, library_reason("Senden gescheitert"));
            data += written;
            size -= written;
        }
    }

    std::optional<std::size_t> read(char* data, std::size_t size) override {
        ::ERR_clear_error();
        std::size_t got = 0;
        const int result = ::SSL_read_ex(ssl_, data, size, &got);
        ConnectionBio::throw_pending();
        remember_session();
        starved_ = false;
        if (result == 1) return got;
        switch (::SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            // What is buffered is not a whole record: only the connection can bring more.
            starved_ = true;
            return std::nullopt;
        case SSL_ERROR_ZERO_RETURN:
            return 0; // close_notify
        case SSL_ERROR_SYSCALL:
        case SSL_ERROR_SSL:
            // The connection ended without close_notify: whatever was still to come is lost (a
            // body framed by its length or chunks is whole before that; RFC 9112, 9.8).
            if (ERR_GET_REASON(::ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
                (::ERR_peek_error() == 0 && BIO_eof(::SSL_get_rbio(ssl_)) == 1)) {
                ::ERR_clear_error();
                throw ConnectionClosedFailure();
            }
            [[fallthrough]];
        default:
            throw tls_failure(server_.host, library_reason("Empfangen gescheitert"));
        }
    }

    // Data decrypted, or bytes read ahead that may hold a whole record; not bytes of a record that
    // the last read found incomplete (waiting for them would spin).
    bool holds_input() const override {
        return ::SSL_pending(ssl_) > 0 || (!starved_ && ::SSL_has_pending(ssl_) == 1);
    }

    void close() override {
        ::ERR_clear_error();
        ::SSL_shutdown(ssl_);
        ConnectionBio::pending_failure().reset();
        ::ERR_clear_error();
    }

private:
    base::Failure verification_failure(long verified) const {
        switch (verified) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return expired_certificate(server_.host);
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return certificate_for_another_name(server_.host);
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return untrusted_certificate(server_.host);
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return certificate_not_yet_valid(server_.host, latest_start().value_or(0),
                                             ::X509_verify_cert_error_string(verified));
        case X509_V_ERR_INVALID_PURPOSE:
            return tls_failure(server_.host, TlsTrouble::purpose, ::X509_verify_cert_error_string(verified));
        case X509_V_ERR_CA_MD_TOO_WEAK:
        case X509_V_ERR_EE_KEY_TOO_SMALL:
        case X509_V_ERR_CA_KEY_TOO_SMALL:
            return tls_failure(server_.host, TlsTrouble::weak, ::X509_verify_cert_error_string(verified));
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return tls_failure(server_.host, TlsTrouble::path_length,
                               ::X509_verify_cert_error_string(verified));
        default:
            return tls_failure(server_.host, ::X509_verify_cert_error_string(verified));
        }
    }

    // The latest start of validity among the certificates the server sent: the one not valid yet.
    std::optional<std::int64_t> latest_start() const {
        std::optional<std::int64_t> latest;
        if (STACK_OF(X509)* chain = ::SSL_get_peer_cert_chain(ssl_))
            for (int i = 0; i < sk_X509_num(chain); ++i)
                if (const auto start = seconds_of(::X509_get0_notBefore(sk_X509_value(chain, i))))
                    latest = latest ? std::max(*latest, *start) : *start;
        return latest;
    }

    void remember_session();

    SSL* ssl_;
    Authority server_;
    OpenSslContext& context_;
    SSL_SESSION* remembered_ = nullptr;
    bool starved_ = false; // the last read wanted more than the buffered bytes
};

class OpenSslContext : public TlsContext, public std::enable_shared_from_this<OpenSslContext> {
public:
    OpenSslContext() {
        ctx_ = ::SSL_CTX_new(::TLS_client_method());
        if (ctx_ == nullptr) throw tls_failure("", library_reason("SSL_CTX_new"));
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        ::SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        // Records are read ahead, many at a time: one system call brings several.
        SSL_CTX_set_read_ahead(ctx_, 1);
        SSL_CTX_set_default_read_buffer_len(ctx_, 65536);
        SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
        // Sessions are kept here, by server, not in OpenSSL's cache.
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        if (::SSL_CTX_set_default_verify_paths(ctx_) != 1)
            throw tls_failure("", library_reason("SSL_CTX_set_default_verify_paths"));
        static const unsigned char alpn[] = "\x08http/1.1";
        ::SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
    }
    ~OpenSslContext() override {
        for (auto& [key, session] : sessions_)
            ::SSL_SESSION_free(session);
        ::SSL_CTX_free(ctx_);
    }

    std::unique_ptr<TlsSession> open(Connection& connection, const Authority& server) override {
        SSL* ssl = ::SSL_new(ctx_);
        if (ssl == nullptr) throw tls_failure(server.host, library_reason("SSL_new"));
        auto session = std::make_unique<OpenSslSession>(ssl, server, *this);
        BIO* bio = ConnectionBio::make(connection);
        if (bio == nullptr) throw tls_failure(server.host, library_reason("BIO_new"));
        ::SSL_set_bio(ssl, bio, bio);
        // The name the certificate must carry: a host name, or an IP address (SSL_set1_host
        // tells them apart); the name also goes out as SNI, which an address may not (RFC 6066).
        if (::SSL_set1_host(ssl, server.host.c_str()) != 1)
            throw tls_failure(server.host, library_reason("SSL_set1_host"));
        // A wildcard stands for a whole left-most label only, as certificate_name_matches has it.
        ::SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (!is_ipv4_address(server.host) && !server.is_ipv6_literal())
            SSL_set_tlsext_host_name(ssl, server.host.c_str());
        if (SSL_SESSION* kept = find(server)) ::SSL_set_session(ssl, kept);
        return session;
    }

    SSL_SESSION* find(const Authority& server) {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(server.host_and_port());
        return it == sessions_.end() ? nullptr : it->second;
    }
    // Takes a reference of `session` for the next connection to `server`.
    void keep(const Authority& server, SSL_SESSION* session) {
        std::lock_guard lock(mutex_);
        SSL_SESSION*& slot = sessions_[server.host_and_port()];
        if (slot == session) return;
        if (slot != nullptr) ::SSL_SESSION_free(slot);
        ::SSL_SESSION_up_ref(session);
        slot = session;
    }

private:
    SSL_CTX* ctx_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, SSL_SESSION*> sessions_;
};

// A resumable session may come after the handshake (TLS 1.3 tickets): looked for after reads.
void OpenSslSession::remember_session() {
    SSL_SESSION* current = ::SSL_get0_session(ssl_);
    if (current == nullptr || current == remembered_ || ::SSL_SESSION_is_resumable(current) != 1) return;
    remembered_ = current;
    context_.keep(server_, current);
}

} // namespace

std::shared_ptr<TlsContext> TlsContext::make_system() {
    return std::make_shared<OpenSslContext>();
}

} // namespace kolbrin::net
