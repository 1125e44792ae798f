// Portable code only.
#include "base/civil_date.hpp"

#include <cstdio>

namespace kolbrin::base {

// Converts between day counts and calendar dates in eras of 400 years, 146097 days each, with
// years that start on 1 March so that the leap day comes last. Both directions shift by 719468,
// the days from 0000-03-01 to 1970-01-01, and the time text takes its date from the day count.
CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0: day 306 of such a year gives 1532 / 153 = 10, so month 1, and
    // day 306 - 306 + 1 = 1, the first of January.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

std::int64_t days_from_civil(const CivilDate& date) {
    const std::int64_t y = date.year - (date.month <= 2);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (date.month + (date.month > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string utc_time_text(std::int64_t seconds) {
    // Rounds down, also before 1970: second -1 gives day -1 and 86399 seconds of it, 23:59:59 on
    // 1969-12-31.
    const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const auto of_day = static_cast<unsigned>(seconds - days * 86400);
    const CivilDate date = civil_from_days(days);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(date.year),
                  date.month, date.day, of_day / 3600, of_day / 60 % 60, of_day % 60);
    return out;
}

} // namespace kolbrin::base
