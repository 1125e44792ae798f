// Portable code only: what the files of the installation's transaction share among themselves
// (installation.cpp, staging.cpp, commit.cpp, recovery.cpp, staging_removal.cpp, returns.cpp).
// Not for use outside src/install/.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "install/journal.hpp"
#include "install/plan.hpp"

namespace kolbrin::install::detail {

// While threads decode, check or remove files, the progress is reported this often.
inline constexpr std::chrono::milliseconds progress_interval{20};

// The last name of a relative path.
inline std::string_view name_of(std::string_view relative) {
    return relative.substr(relative.rfind('/') + 1);
}

// The journal of a plan: staged file k is the plan's file k; the backups of what is cleared and
// removed come after the files, and the record last.
Journal journal_of(const Plan& plan);

} // namespace kolbrin::install::detail
