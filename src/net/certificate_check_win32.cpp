// Windows only.
#include "net/certificate_check_win32.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/wide_text_win32.hpp"
#include "net/tls.hpp"

namespace kolbrin::net {
namespace {

// Seconds since 1970 of a FILETIME, and of now.
std::int64_t seconds_of(const FILETIME& time) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10'000'000) - 11'644'473'600;
}
std::int64_t now_seconds() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return seconds_of(now);
}
// The latest start of validity in the chain: the certificate not valid yet.
std::optional<std::int64_t> latest_start(PCCERT_CHAIN_CONTEXT chain) {
    std::optional<std::int64_t> latest;
    if (chain->cChain == 0) return latest;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
        const std::int64_t start = seconds_of(simple->rgpElement[i]->pCertContext->pCertInfo->NotBefore);
        latest = latest ? std::max(*latest, start) : start;
    }
    return latest;
}

// The DNS names the certificate carries: its subject alternative names, or, where it has none,
// its common name.
std::vector<std::string> dns_names(PCCERT_CONTEXT certificate) {
    std::vector<std::string> names;
    const CERT_INFO* info = certificate->pCertInfo;
    if (const PCERT_EXTENSION extension =
            ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension)) {
        CERT_ALT_NAME_INFO* alternatives = nullptr;
        DWORD size = 0;
        if (::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                                  extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &alternatives,
                                  &size)) {
            for (DWORD i = 0; i < alternatives->cAltEntry; ++i)
                if (alternatives->rgAltEntry[i].dwAltNameChoice == CERT_ALT_NAME_DNS_NAME)
                    names.push_back(base::narrow(alternatives->rgAltEntry[i].pwszDNSName));
            ::LocalFree(alternatives);
        }
        return names;
    }
    wchar_t common[256];
    const DWORD n = ::CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0,
                                         const_cast<char*>(szOID_COMMON_NAME), common, 256);
    if (n > 1) names.push_back(base::narrow({common, n - 1}));
    return names;
}

} // namespace

std::optional<base::Failure> chain_refusal(unsigned long trust, const std::string& host,
                                           std::optional<std::int64_t> start, std::int64_t now) {
    if (trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                 CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC))
        return untrusted_certificate(host);
    if (trust & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
        return tls_failure(host, TlsTrouble::purpose, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE");
    if (trust & CERT_TRUST_HAS_WEAK_SIGNATURE)
        return tls_failure(host, TlsTrouble::weak, "CERT_TRUST_HAS_WEAK_SIGNATURE");
    if (trust & CERT_TRUST_INVALID_BASIC_CONSTRAINTS)
        return tls_failure(host, TlsTrouble::path_length, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS");
    if (trust & CERT_TRUST_IS_NOT_TIME_VALID) {
        if (start && *start > now)
            return certificate_not_yet_valid(host, *start, "CERT_TRUST_IS_NOT_TIME_VALID");
        return expired_certificate(host);
    }
    return std::nullopt;
}

std::optional<base::Failure> policy_refusal(long error, const std::string& host) {
    switch (static_cast<HRESULT>(error)) {
    case S_OK:
        return std::nullopt;
    case static_cast<HRESULT>(CERT_E_EXPIRED):
        return expired_certificate(host);
    case static_cast<HRESULT>(CERT_E_CN_NO_MATCH):
        return certificate_for_another_name(host);
    case static_cast<HRESULT>(CERT_E_UNTRUSTEDROOT):
    case static_cast<HRESULT>(CERT_E_CHAINING):
    case static_cast<HRESULT>(CERT_E_UNTRUSTEDTESTROOT):
    case static_cast<HRESULT>(TRUST_E_CERT_SIGNATURE):
        return untrusted_certificate(host);
    case static_cast<HRESULT>(CERT_E_WRONG_USAGE):
        return tls_failure(host, TlsTrouble::purpose, "CERT_E_WRONG_USAGE");
    case static_cast<HRESULT>(CERT_E_PATHLENCONST):
        return tls_failure(host, TlsTrouble::path_length, "CERT_E_PATHLENCONST");
    default:
        return tls_failure(host, status_reason("CertVerifyCertificateChainPolicy", error));
    }
}

std::string status_reason(const char* what, long status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
    return std::string(what) + " " + hex;
}

// The server's chain to a trusted root, for the SSL policy with the server's name; then,
// on a chain built anew with revocation checking, whether any certificate but the root is
// revoked. Two chains, so that a revocation server that cannot be reached (which fails soft)
// never hides another fault: Wine reports it before an untrusted root.
void check_server_certificate(PCCERT_CONTEXT certificate, const Authority& server, std::wstring& name,
                              std::atomic<int>& stage) {
    const auto started = std::chrono::steady_clock::now();
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chain_parameters{};
    chain_parameters.cbSize = sizeof chain_parameters;
    chain_parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chain_parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    chain_parameters.dwUrlRetrievalTimeout = static_cast<DWORD>(chain_bound.count());
    const auto build = [&](DWORD flags) {
        flags |= CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!::CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                       &chain_parameters, flags, nullptr, &chain) ||
            chain == nullptr)
            throw untrusted_certificate(server.host);
        return chain;
    };

    PCCERT_CHAIN_CONTEXT chain = build(0);
    // The chain's own verdict first: Wine's SSL policy passes a chain that ends short of any
    // root (its issuer unknown).
    const DWORD trust = chain->TrustStatus.dwErrorStatus;
    const auto start = (trust & CERT_TRUST_IS_NOT_TIME_VALID) != 0 ? latest_start(chain) : std::nullopt;
    if (auto refusal = chain_refusal(trust, server.host, start, now_seconds())) {
        ::CertFreeCertificateChain(chain);
        throw *refusal;
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    const BOOL checked = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict);
    ::CertFreeCertificateChain(chain);
    if (!checked) throw untrusted_certificate(server.host);
    if (auto refusal = policy_refusal(static_cast<long>(verdict.dwError), server.host)) throw *refusal;
    // The name once more by the rule both targets share: Schannel (and Wine's) may pass a
    // wildcard that is only part of a label.
    if (!is_ipv4_address(server.host) && !server.is_ipv6_literal()) {
        const std::vector<std::string> names = dns_names(certificate);
        if (std::none_of(names.begin(), names.end(), [&](const std::string& name) {
                return certificate_name_matches(name, server.host);
            }))
            throw certificate_for_another_name(server.host);
    }

    // What the first build left of the bound, for the revocation check.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    chain_parameters.dwUrlRetrievalTimeout =
        static_cast<DWORD>(std::max<std::int64_t>(1, (chain_bound - spent).count()));
    stage = revocation;
    PCCERT_CHAIN_CONTEXT checked_for_revocation = build(CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
    const bool revoked = (checked_for_revocation->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) != 0;
    ::CertFreeCertificateChain(checked_for_revocation);
    if (revoked) throw tls_failure(server.host, "Das Zertifikat wurde widerrufen");
}

} // namespace kolbrin::net
