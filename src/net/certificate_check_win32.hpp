// Win32 only: the check of a server's certificate by the system's chain engine (CertGetCertificateChain
// and the SSL policy with the server's name, then the name by the rule both targets share), for
// the Schannel session (tls_win32.cpp), which leaves the chain to the updater. It may wait for the servers a
// certificate names; the session runs it on a thread of its own (bounded_task.hpp).
#pragma once

#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>

#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "net/url.hpp"

namespace kolbrin::net {

// How long both chain builds may take together: the chain engine's retrieval of what the
// certificates name (issuers, revocation lists).
inline constexpr std::chrono::milliseconds chain_bound{10'000};
// How far a check has come, for one given up at its bound.
enum CheckStage { building = 0, revocation = 1 };

// "WHAT 0x80090304", a status for the log.
std::string status_reason(const char* what, long status);

// The refusal a chain's trust status (CERT_TRUST_*) stands for, each kind with its sentence;
// `start` is the latest start of validity in the chain, where the status says it is not time
// valid; nullopt for none.
std::optional<base::Failure> chain_refusal(unsigned long trust, const std::string& host,
                                           std::optional<std::int64_t> start, std::int64_t now);
// The same for the SSL policy's verdict (CERT_E_*, S_OK for none).
std::optional<base::Failure> policy_refusal(long error, const std::string& host);

// Checks `certificate` of `server` (`name` its host, wide) and throws the failures of tls.hpp;
// `stage` tells how far it has come.
void check_server_certificate(PCCERT_CONTEXT certificate, const Authority& server, std::wstring& name,
                              std::atomic<int>& stage);

} // namespace kolbrin::net
