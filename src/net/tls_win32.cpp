// Windows only: TLS by Schannel through SSPI over the project's own Connection. Schannel does the
// protocol; the server's chain is checked by the updater (ISC_REQ_MANUAL_CRED_VALIDATION, then
// certificate_check_win32.cpp on a thread of its own), so that Windows and Wine, whose Schannel
// checks no chain, fail alike. Revocation is checked on the chain and fails soft:
// only a certificate found revoked fails. Schannel keeps the sessions of a credentials
// handle and resumes them by target name: the context keeps one handle for all its connections.
#include "net/tls.hpp"

#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS, with the UNICODE_STRING they name.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>

#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "base/wide_text_win32.hpp"
#include "net/bounded_task.hpp"
#include "net/certificate_check_win32.hpp"
#include "net/net_failure.hpp"

namespace kolbrin::net {
namespace {

// The largest TLS record on the wire: 16 KiB of data, its header and what encryption adds.
constexpr std::size_t max_record = 16384 + 2048;

class SchannelSession : public TlsSession {
public:
    SchannelSession(Connection& connection, const Authority& server, CredHandle* credentials)
        : connection_(connection), server_(server), credentials_(credentials),
          name_(base::wide(server.host)) {
        in_.resize(2 * max_record);
    }
    ~SchannelSession() override {
        if (has_context_) ::DeleteSecurityContext(&context_);
    }

    bool handshake() override {
        if (check_) return checked();
        if (!has_context_) {
            step(nullptr, 0);
            return false;
        }
        if (!receive_some()) return false;
        for (;;) {
            const std::size_t before = in_length_;
            const bool done = step(in_.data(), in_length_);
            if (done) {
                start_check();
                return checked();
            }
            // Schannel took a whole message and more are there: on with them at once.
            if (in_length_ == 0 || in_length_ == before) return false;
        }
    }

    void send_all(const char* data, std::size_t size) override {
        std::vector<char> record(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
        while (size > 0) {
            const std::size_t part = std::min<std::size_t>(size, sizes_.cbMaximumMessage);
            std::memcpy(record.data() + sizes_.cbHeader, data, part);
            SecBuffer buffers[4] = {
                {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                {static_cast<unsigned long>(part), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + part},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = ::EncryptMessage(&context_, 0, &description, 0);
            if (status != SEC_E_OK) throw tls_failure(server_.host, status_reason("EncryptMessage", status));
            connection_.send_all(record.data(),
                                 buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
            data += part;
            size -= part;
        }
    }

    std::optional<std::size_t> read(char* data, std::size_t size) override {
        for (;;) {
            if (plain_begin_ < plain_.size()) {
                const std::size_t n = std::min(size, plain_.size() - plain_begin_);
                std::memcpy(data, plain_.data() + plain_begin_, n);
                plain_begin_ += n;
                return n;
            }
            if (closed_) return 0;
            if (!whole_record_held() || starved_) {
                if (!receive_some()) return std::nullopt;
                starved_ = false;
                continue;
            }
            decrypt();
        }
    }

    bool holds_input() const override {
        return plain_begin_ < plain_.size() || (whole_record_held() && !starved_) || closed_;
    }

    void close() override {
        if (!has_context_ || closed_) return;
        DWORD token = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof token, SECBUFFER_TOKEN, &token};
        SecBufferDesc control_description{SECBUFFER_VERSION, 1, &control};
        if (::ApplyControlToken(&context_, &control_description) != SEC_E_OK) return;
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out_description{SECBUFFER_VERSION, 1, &out};
        DWORD attributes = 0;
        const SECURITY_STATUS status =
            ::InitializeSecurityContextW(credentials_, &context_, name_.data(), request_flags, 0, 0, nullptr,
                                         0, nullptr, &out_description, &attributes, nullptr);
        if ((status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) && out.pvBuffer != nullptr) {
            try {
                connection_.send_all(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
            } catch (const base::Failure&) {
                // The connection is closed anyway.
            }
        }
        if (out.pvBuffer != nullptr) ::FreeContextBuffer(out.pvBuffer);
    }

private:
    static constexpr DWORD request_flags =
        ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
        ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;

    // Reads what the socket holds now into the input; false when it holds nothing. The peer's
    // close ends the session: in order after its close_notify, else as a connection lost.
    bool receive_some() {
        if (!connection_.wait_readable(Milliseconds(0))) return false;
        if (in_length_ == in_.size()) in_.resize(in_.size() * 2);
        const std::size_t n =
            connection_.receive(in_.data() + in_length_, in_.size() - in_length_, Milliseconds(0));
        if (n == 0) {
            if (!has_context_ || !handshake_done_)
                throw tls_failure(server_.host, "Die Verbindung wurde vom Server geschlossen");
            // Whatever was still to come is lost (RFC 9112, 9.8).
            throw ConnectionClosedFailure();
        }
        in_length_ += n;
        return true;
    }

    bool whole_record_held() const {
        if (in_length_ < 5) return false;
        const std::size_t length =
            (static_cast<unsigned char>(in_[3]) << 8) | static_cast<unsigned char>(in_[4]);
        return in_length_ >= 5 + length;
    }

    // Keeps the `extra` bytes Schannel did not take, at the front of the input.
    void keep_extra(const SecBuffer& extra) {
        if (extra.BufferType != SECBUFFER_EXTRA || extra.cbBuffer == 0) {
            in_length_ = 0;
            return;
        }
        std::memmove(in_.data(), in_.data() + in_length_ - extra.cbBuffer, extra.cbBuffer);
        in_length_ = extra.cbBuffer;
    }

    // Sends what a call of the handshake gave to send, and frees what it allocated.
    void send_tokens(SecBuffer (&out_buffers)[2]) {
        for (SecBuffer& out : out_buffers) {
            if (out.pvBuffer == nullptr) continue;
            std::string bytes(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
            ::FreeContextBuffer(out.pvBuffer);
            if (out.BufferType == SECBUFFER_TOKEN && !bytes.empty())
                connection_.send_all(bytes.data(), bytes.size());
        }
    }

    // One call of the handshake; true once it is complete.
    bool step(char* input, std::size_t length) {
        SecBuffer in_buffers[2] = {
            {static_cast<unsigned long>(length), SECBUFFER_TOKEN, input},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc in_description{SECBUFFER_VERSION, 2, in_buffers};
        // The first call offers ALPN "http/1.1".
        alignas(SEC_APPLICATION_PROTOCOLS) unsigned char alpn[sizeof(SEC_APPLICATION_PROTOCOLS) + 16] = {};
        SecBuffer first_buffer{};
        SecBufferDesc first_description{SECBUFFER_VERSION, 1, &first_buffer};
        if (!has_context_) {
            auto* protocols = reinterpret_cast<SEC_APPLICATION_PROTOCOLS*>(alpn);
            auto* list = &protocols->ProtocolLists[0];
            list->ProtoNegoExt = SecApplicationProtocolNegotiationExt_ALPN;
            static const char name[] = "\x08http/1.1";
            std::memcpy(list->ProtocolList, name, sizeof name - 1);
            list->ProtocolListSize = sizeof name - 1;
            protocols->ProtocolListsSize = static_cast<unsigned long>(
                offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtocolList) + sizeof name - 1);
            first_buffer = {static_cast<unsigned long>(offsetof(SEC_APPLICATION_PROTOCOLS, ProtocolLists) +
                                                       protocols->ProtocolListsSize),
                            SECBUFFER_APPLICATION_PROTOCOLS, alpn};
        }
        SecBuffer out_buffers[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc out_description{SECBUFFER_VERSION, 2, out_buffers};
        DWORD attributes = 0;
        SECURITY_STATUS status = ::InitializeSecurityContextW(
            credentials_, has_context_ ? &context_ : nullptr, name_.data(), request_flags, 0, 0,
            has_context_ ? &in_description : &first_description, 0, has_context_ ? nullptr : &context_,
            &out_description, &attributes, nullptr);
        // An older Schannel that knows no ALPN buffer: the first call once more without it.
        if (!has_context_ && status == SEC_E_INVALID_TOKEN) {
            status =
                ::InitializeSecurityContextW(credentials_, nullptr, name_.data(), request_flags, 0, 0,
                                             nullptr, 0, &context_, &out_description, &attributes, nullptr);
        }
        const bool first = !has_context_;
        if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) has_context_ = true;
        send_tokens(out_buffers);
        if (first) {
            if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_OK)
                throw tls_failure(server_.host, status_reason("InitializeSecurityContext", status));
            return false;
        }
        switch (status) {
        case SEC_E_OK:
            keep_extra(in_buffers[1]);
            handshake_done_ = true;
            return true;
        case SEC_I_CONTINUE_NEEDED:
            keep_extra(in_buffers[1]);
            return false;
        case SEC_E_INCOMPLETE_MESSAGE:
            return false; // the input stays, more must come
        case SEC_E_UNSUPPORTED_FUNCTION:
        case SEC_E_ALGORITHM_MISMATCH:
            throw tls_failure(server_.host, TlsTrouble::protocol,
                              status_reason("InitializeSecurityContext", status));
        default:
            throw tls_failure(server_.host, status_reason("InitializeSecurityContext", status));
        }
    }

    // How long both chain builds may take together (the chain engine's retrieval of what the
    // certificates name: issuers, revocation lists), and how much longer the check is waited for
    // where the system ignores that bound.
    static constexpr std::chrono::milliseconds chain_grace{2'000};

    // The server's certificate checked on a thread of its own while the handshake's loop keeps the
    // window alive; given up at the bound: a revocation check that did not end counts as soft, a
    // first build that did not end as untrusted.
    void start_check() {
        PCCERT_CONTEXT certificate = nullptr;
        const SECURITY_STATUS status =
            ::QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
        if (status != SEC_E_OK || certificate == nullptr) throw untrusted_certificate(server_.host);
        check_ = std::make_unique<BoundedTask>(
            [certificate, server = server_, name = name_](std::atomic<int>& stage) mutable {
                struct Freed {
                    PCCERT_CONTEXT certificate;
                    ~Freed() { ::CertFreeCertificateContext(certificate); }
                } freed{certificate};
                check_server_certificate(certificate, server, name, stage);
            });
    }
    bool checked() {
        switch (check_->poll(chain_bound + chain_grace)) {
        case BoundedTask::State::running:
            return false;
        case BoundedTask::State::overdue:
            if (check_->stage() != revocation) throw untrusted_certificate(server_.host);
            break; // soft, as a revocation server that cannot be reached
        case BoundedTask::State::done:
            check_->rethrow();
            break;
        }
        ::QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        return true;
    }

    // Decrypts the record at the front of the input into the plain data.
    void decrypt() {
        SecBuffer buffers[4] = {
            {static_cast<unsigned long>(in_length_), SECBUFFER_DATA, in_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = ::DecryptMessage(&context_, &description, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            starved_ = true; // only the connection can bring more
            return;
        }
        if (status == SEC_I_RENEGOTIATE && !speaks_tls13())
            throw tls_failure(server_.host, "Der Server verlangt eine Neuverhandlung");
        if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE)
            throw tls_failure(server_.host, status_reason("DecryptMessage", status));
        plain_.clear();
        plain_begin_ = 0;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA)
                plain_.assign(static_cast<const char*>(b.pvBuffer),
                              static_cast<const char*>(b.pvBuffer) + b.cbBuffer);
            if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
        }
        if (status == SEC_I_RENEGOTIATE) {
            // TLS 1.3: a message after the handshake (a session ticket, a key update) is for the
            // handshake's call, with the records that follow it.
            std::vector<char> message;
            if (extra != nullptr && extra->BufferType == SECBUFFER_EXTRA)
                message.assign(in_.data() + in_length_ - extra->cbBuffer, in_.data() + in_length_);
            in_length_ = 0;
            post_handshake(message);
            return;
        }
        if (extra != nullptr)
            keep_extra(*extra);
        else
            in_length_ = 0;
        if (status == SEC_I_CONTEXT_EXPIRED) closed_ = true; // the peer's close_notify
    }

    bool speaks_tls13() {
        SecPkgContext_ConnectionInfo info{};
        return ::QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK &&
               (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
    }

    // Hands a message the server sent after the handshake to Schannel; what it does not take goes
    // back to the front of the input.
    void post_handshake(std::vector<char>& message) {
        SecBuffer in_buffers[2] = {
            {static_cast<unsigned long>(message.size()), SECBUFFER_TOKEN, message.data()},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc in_description{SECBUFFER_VERSION, 2, in_buffers};
        SecBuffer out_buffers[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc out_description{SECBUFFER_VERSION, 2, out_buffers};
        DWORD attributes = 0;
        const SECURITY_STATUS status =
            ::InitializeSecurityContextW(credentials_, &context_, name_.data(), request_flags, 0, 0,
                                         &in_description, 0, nullptr, &out_description, &attributes, nullptr);
        send_tokens(out_buffers);
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE)
            throw tls_failure(server_.host, status_reason("InitializeSecurityContext", status));
        std::size_t left = status == SEC_E_INCOMPLETE_MESSAGE ? message.size() : 0;
        if (in_buffers[1].BufferType == SECBUFFER_EXTRA) left = in_buffers[1].cbBuffer;
        if (in_.size() < left) in_.resize(left);
        std::memcpy(in_.data(), message.data() + message.size() - left, left);
        in_length_ = left;
    }

    Connection& connection_;
    Authority server_;
    CredHandle* credentials_;
    std::wstring name_;
    CtxtHandle context_{};
    bool has_context_ = false;
    bool handshake_done_ = false;
    bool closed_ = false;
    bool starved_ = false; // Schannel wants more than the record held
    SecPkgContext_StreamSizes sizes_{};
    std::unique_ptr<BoundedTask> check_; // of the server's certificate, once the handshake is done
    std::vector<char> in_;               // ciphertext received, in_length_ bytes of it
    std::size_t in_length_ = 0;
    std::vector<char> plain_; // decrypted data not yet read, from plain_begin_
    std::size_t plain_begin_ = 0;
};

class SchannelContext : public TlsContext {
public:
    // TLS 1.2 and 1.3 where the system has the newer credentials (Windows 10 1809 and later), else
    // TLS 1.2 alone; never anything older.
    SchannelContext() {
        constexpr DWORD flags =
            SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        TLS_PARAMETERS parameters{};
        parameters.grbitDisabledProtocols =
            ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
        SCH_CREDENTIALS newer{};
        newer.dwVersion = SCH_CREDENTIALS_VERSION;
        newer.dwFlags = flags;
        newer.cTlsParameters = 1;
        newer.pTlsParameters = &parameters;
        if (acquire(&newer) == SEC_E_OK) return;
        SCHANNEL_CRED older{};
        older.dwVersion = SCHANNEL_CRED_VERSION;
        older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        older.dwFlags = flags;
        const SECURITY_STATUS status = acquire(&older);
        if (status != SEC_E_OK) throw tls_failure("", status_reason("AcquireCredentialsHandle", status));
    }
    ~SchannelContext() override { ::FreeCredentialsHandle(&credentials_); }

    std::unique_ptr<TlsSession> open(Connection& connection, const Authority& server) override {
        return std::make_unique<SchannelSession>(connection, server, &credentials_);
    }

private:
    SECURITY_STATUS acquire(void* settings) {
        return ::AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W),
                                           SECPKG_CRED_OUTBOUND, nullptr, settings, nullptr, nullptr,
                                           &credentials_, nullptr);
    }

    CredHandle credentials_{};
};

} // namespace

std::shared_ptr<TlsContext> TlsContext::make_system() {
    return std::make_shared<SchannelContext>();
}

} // namespace kolbrin::net
