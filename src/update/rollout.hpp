// Portable code only: which installations a release statement offers its version to.
//
// Each installation draws an identifier once (128 random bits, kept as 32 lower-case hexadecimal
// digits in the updater's folder, never sent anywhere). It is offered version V when the first 8
// bytes of SHA-256(identifier "\0" V), read big-endian, modulo 10,000 fall below the current share
// in hundredths of a percent: the same installation gets the same answer run after run, a share of
// 10 % reaches a tenth of all installations, and a new version draws anew.
#pragma once

#include <cstdint>
#include <string_view>

#include "update/release_statement.hpp"

namespace kolbrin::update {

// The share of installations offered the statement's version at `now`, in hundredths of a
// percent (0 to 10,000): its rollout, or, where it is phased over D days, growing evenly from the
// rollout at `issued` to all of them D days later (the rollout alone before `issued`).
std::uint32_t current_share(const ReleaseStatement& statement, Seconds now);

// Whether the installation with `identifier` is offered `version` at `share` (as above).
bool offered(std::string_view identifier, std::string_view version, std::uint32_t share);

} // namespace kolbrin::update
