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

// An authority of the test's own (a P-256 key, self-signed).
class TestAuthority {
public:
    TestAuthority();
    const KeyAndCertificate& own() const { return own_; }
    // A server's certificate for `names` (host names, or IP addresses), signed by this authority.
    KeyAndCertificate issue(const std::vector<std::string>& names, Validity validity = {}) const;
    // A server's certificate for `names` that signs itself.
    static KeyAndCertificate self_signed(const std::vector<std::string>& names);

private:
    KeyAndCertificate own_;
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

// The system's CA bundle that OpenSSL reads by default.
inline constexpr const char* system_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

} // namespace kolbrin::test_support
