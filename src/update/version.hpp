// Portable code only: version texts and their numeric values.
#pragma once

#include <string>
#include <string_view>

#include "update/extended.hpp"

namespace kolbrin::update {

using VersionNumber = Extended;

// The value of a version text: blanks, an optional sign, digits with an optional "." fraction,
// an optional exponent, blanks. Throws Failure("'<text>' ist kein gültiger Gleitkommawert")
// for anything else or for a value beyond the extended range.
VersionNumber parse_version_number(std::string_view text);

// An update is offered exactly when the installed version is lower than the newest one.
bool update_offered(const VersionNumber& installed, const VersionNumber& newest);

} // namespace kolbrin::update
