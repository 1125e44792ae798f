// Portable code only.
#include "update/rollout.hpp"

#include <string>

#include "base/sha256.hpp"

namespace kolbrin::update {

// Computes the share due at a given time and tests an installation's hash against it, both in
// hundredths of a percent.
std::uint32_t current_share(const ReleaseStatement& s, Seconds now) {
    const std::uint32_t start = s.rollout * 100;
    if (!s.phased_days || now <= s.issued) return start;
    const auto duration = static_cast<std::uint64_t>(*s.phased_days) * 86400;
    const auto elapsed = static_cast<std::uint64_t>(now - s.issued);
    if (elapsed >= duration) return 10'000;
    // Rollout 10 over 4 days, one day in: 1000 + 9000 * 86400 / 345600 = 3250.
    return start + static_cast<std::uint32_t>((10'000 - start) * elapsed / duration);
}

bool offered(std::string_view identifier, std::string_view version, std::uint32_t share) {
    std::string message(identifier);
    // The separator keeps "ab" with "c" distinct from "a" with "bc".
    message += '\0';
    message += version;
    const base::Sha256Digest digest = base::sha256(message);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | digest[static_cast<std::size_t>(i)];
    return value % 10'000 < share;
}

} // namespace kolbrin::update
