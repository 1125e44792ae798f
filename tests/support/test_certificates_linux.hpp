// Linux only: certificates made by the test (OpenSSL), and its authority trusted by the system's
// store of the test's own mount namespace, never the machine's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kolbrin::test_support {

// A certificate and its private key, as PEM.
struct KeyAndCertificate {
    std::string key;
    std::string certificate;
};

// Valid from `not_before` to `not_after`, in seconds from now.
struct Validity {
    long not_before = -3600;
    long not_after = 86400;
};

// How a server's certificate is made, where a test wants it faulty.
struct Making {
    std::string purpose = "serverAuth"; // its extended key usage
    bool sha1 = false;                  // signed with SHA-1, a digest too weak
    bool small_key = false;             // an RSA key of 1024 bits, too weak
};

// An authority of the test's own (a P-256 key, self-signed), or one below another.
class TestAuthority {
public:
    // `path_length`: how many authorities may follow it in a chain; any number where negative.
    explicit TestAuthority(int path_length = -1);
    const KeyAndCertificate& own() const { return own_; }
    // A server's certificate for `names` (host names, or IP addresses), signed by this authority,
    // followed by the authorities between it and the root.
    KeyAndCertificate issue(const std::vector<std::string>& names, Validity validity = {},
                            const Making& making = {}) const;
    // An authority below this one.
    TestAuthority subordinate() const;
    // A server's certificate for `names` that signs itself.
    static KeyAndCertificate self_signed(const std::vector<std::string>& names);

private:
    TestAuthority(KeyAndCertificate own, std::string chain)
        : own_(std::move(own)), chain_(std::move(chain)) {}
    KeyAndCertificate own_;
    std::string chain_; // its certificate and those above it but the root, where it is not the root
};

// `authority` added to the system's trust store for the life of the object: a copy of the CA
// bundle with it, bind-mounted over the bundle in the test's own mount namespace (as process 1 of
// tests/support/in_pid_namespace.sh). made() is false where that cannot be.
class TrustedAuthority {
public:
    explicit TrustedAuthority(const TestAuthority& authority);
    ~TrustedAuthority();
    TrustedAuthority(const TrustedAuthority&) = delete;
    TrustedAuthority& operator=(const TrustedAuthority&) = delete;
    bool made() const { return made_; }

private:
    std::filesystem::path copy_;
    bool made_ = false;
};

// Host names that resolve to 127.0.0.1 for the life of the object: a copy of /etc/hosts with them,
// bind-mounted over it in the test's own mount namespace, as TrustedAuthority does the bundle.
class LoopbackNames {
public:
    explicit LoopbackNames(const std::vector<std::string>& names);
    ~LoopbackNames();
    LoopbackNames(const LoopbackNames&) = delete;
    LoopbackNames& operator=(const LoopbackNames&) = delete;
    bool made() const { return made_; }

private:
    std::filesystem::path copy_;
    bool made_ = false;
};

// The system's CA bundle that OpenSSL reads by default.
inline constexpr const char* system_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

inline constexpr const char* no_trust_store =
    "no trust store of the test's own here (see tests/support/in_pid_namespace.sh)";

// What a TLS test begins with: the test's own authority, trusted while the test runs (ready() is
// false where there is no trust store of the test's own), and a fresh folder for its files,
// temp/kolbrin-NAME-PID, removed again at the end.
class TlsScene {
public:
    explicit TlsScene(const std::string& name);
    ~TlsScene();
    TlsScene(const TlsScene&) = delete;
    TlsScene& operator=(const TlsScene&) = delete;
    bool ready() const { return trusted_.made(); }

    const TestAuthority authority;
    const std::filesystem::path root;

private:
    TrustedAuthority trusted_;
};

} // namespace kolbrin::test_support
