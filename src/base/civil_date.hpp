// Portable code only: dates of the proleptic Gregorian calendar and days since 1970-01-01, both
// ways (H. Hinnant's algorithms), for the run's log and the release statement's times.
#pragma once

#include <cstdint>
#include <string>

namespace kolbrin::base {

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1; // 1 to 12
    unsigned day = 1;   // 1 to 31
};

// The date `days` after 1970-01-01 (before it where negative).
CivilDate civil_from_days(std::int64_t days);
// Days from 1970-01-01 to the date.
std::int64_t days_from_civil(const CivilDate& date);

// A time in seconds since 1970-01-01T00:00:00Z as YYYY-MM-DDThh:mm:ssZ.
std::string utc_time_text(std::int64_t seconds);

} // namespace kolbrin::base
