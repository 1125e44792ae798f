// Win32 only: SHA-256 through CNG (bcrypt).
#include <windows.h>

#include <bcrypt.h>

#include "base/failure.hpp"
#include "base/sha256.hpp"

namespace kolbrin::base {

// Computes SHA-256 through a CNG hash object that State owns and destroys with the Sha256 that
// holds it. The constructor creates the object, update feeds it in pieces and finish reads the
// digest out, which ends its use.
struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // The algorithm's provider is opened once for the process; hashes share it.
    static BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        ::BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        return a;
    }();
    // When the provider did not open, algorithm stays null for the life of the process and each
    // construction throws here.
    if (algorithm == nullptr || ::BCryptCreateHash(algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0)
        throw Failure(message_out_of_memory);
}

// Defaulted here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const char* data, std::size_t size) {
    while (size > 0) {
        // CNG takes the length as a 32-bit ULONG, so larger input goes in pieces of at most 1 GiB:
        // 3 GiB takes three rounds.
        const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        ::BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), chunk, 0);
        data += chunk;
        size -= chunk;
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return digest;
}

} // namespace kolbrin::base
