// Portable code only.
#include "update/release_statement.hpp"

#include <chrono>
#include <cstdio>

#include "base/base64.hpp"
#include "base/civil_date.hpp"
#include "base/failure.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "update/version.hpp"

namespace kolbrin::update {
namespace {

// Parses and writes the signed release statement and converts its UTC times to and from seconds.
// parse_release_statement takes the lines in their fixed order, checks each value as it comes and
// stops at the first that does not fit; parse_utc_time checks the two times down to the length of
// the month. The parser also keeps the exact bytes before the signature line, which a later
// signature check needs. release_statement_text goes the other way and builds those bytes from the
// fields.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 and 2024 are leap years, 1900 and 2023 are not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// `digits` decimal digits at `at`, no more, no fewer.
std::optional<unsigned> digits_at(std::string_view text, std::size_t at, std::size_t digits) {
    // Leading zeros are allowed because the fields have a fixed width, as in "08". `at` must lie
    // within the text, or substr throws; parse_utc_time makes sure of that by its length check.
    const auto value = base::parse_decimal(text.substr(at, digits), base::LeadingZeros::allowed);
    if (!value || text.substr(at, digits).size() != digits) return std::nullopt;
    return static_cast<unsigned>(*value);
}

} // namespace

std::optional<Seconds> parse_utc_time(std::string_view text) {
    // YYYY-MM-DDThh:mm:ssZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2),
               hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2),
               second = digits_at(text, 17, 2);
    // The order matters: days_in_month indexes its table with the month, so the month's range is
    // checked before the day.
    if (!year || !month || !day || !hour || !minute || !second || *year < 1970 || *month < 1 || *month > 12 ||
        *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    // 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401.
    return base::days_from_civil({*year, *month, *day}) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

Seconds utc_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string format_utc_time(Seconds time) {
    return base::utc_time_text(time);
}

std::optional<ReleaseStatement> parse_release_statement(std::string_view text, base::ParseError* error) {
    ReleaseStatement s;
    std::size_t number = 0;
    const auto refuse = [&](const char* reason) -> std::optional<ReleaseStatement> {
        if (error != nullptr) *error = {number, reason};
        return std::nullopt;
    };
    if (text.size() > max_release_statement_size) return refuse("zu groß");
    const std::string_view whole = text;
    // The next line, which must be there.
    std::string_view line;
    const auto next = [&] {
        ++number;
        // A carriage return counts as a failed read, so a statement with "\r\n" line ends is
        // refused even where the fields themselves would fit.
        return base::take_line(text, line) && line.find('\r') == std::string_view::npos;
    };
    if (!next() || line != release_statement_header) return refuse("keine Versionsangabe dieser Art");

    if (!next()) return refuse("abgeschnitten");
    const auto version = base::line_field(line, "version");
    if (!version) return refuse("keine Version");
    try {
        // Called only for the failure it throws on a bad version; the result is dropped and the
        // text is kept as written.
        parse_version_number(*version);
    } catch (const base::Failure&) {
        return refuse("keine gültige Version");
    }
    s.version = std::string(*version);

    if (!next()) return refuse("abgeschnitten");
    const auto sequence = base::line_field(line, "sequence");
    const auto sequence_value =
        sequence ? base::parse_decimal(*sequence, base::LeadingZeros::refused) : std::nullopt;
    if (!sequence_value) return refuse("keine Folgenummer");
    s.sequence = *sequence_value;

    if (!next()) return refuse("abgeschnitten");
    const auto issued = base::line_field(line, "issued");
    const auto issued_value = issued ? parse_utc_time(*issued) : std::nullopt;
    if (!issued_value) return refuse("kein Ausstellungszeitpunkt");
    s.issued = *issued_value;

    if (!next()) return refuse("abgeschnitten");
    const auto expires = base::line_field(line, "expires");
    const auto expires_value = expires ? parse_utc_time(*expires) : std::nullopt;
    if (!expires_value) return refuse("kein Ablaufzeitpunkt");
    // Equal times are refused too, so a parsed statement always expires at least one second after
    // it was issued.
    if (*expires_value <= s.issued) return refuse("läuft ab, bevor sie gilt");
    s.expires = *expires_value;
    s.expires_text = std::string(*expires);

    if (!next()) return refuse("abgeschnitten");
    const auto rollout = base::line_field(line, "rollout");
    // The limit of 100 is part of the parse, so a larger share is refused like a malformed number;
    // 0 is accepted.
    const auto rollout_value =
        rollout ? base::parse_decimal(*rollout, base::LeadingZeros::refused, 100) : std::nullopt;
    if (!rollout_value) return refuse("kein Anteil");
    s.rollout = static_cast<unsigned>(*rollout_value);

    if (!next()) return refuse("abgeschnitten");
    // The one optional line. If the line read is not "phased", it stays in `line` and is treated
    // as the signature below; if it is, one more line has to be read to get there.
    if (const auto phased = base::line_field(line, "phased")) {
        const auto days = base::parse_decimal(*phased, base::LeadingZeros::refused, max_phased_days);
        // Zero days are refused: a statement without a phase leaves the line out, and phased_days
        // stays empty.
        if (!days || *days == 0) return refuse("keine Dauer der Verteilung");
        s.phased_days = *days;
        if (!next()) return refuse("abgeschnitten");
    }

    // The signature line has already been taken, so its length and its line feed are subtracted
    // along with the rest. With 250 bytes in all, nothing left and a line of 98, the signed text
    // is the first 250 - 0 - 98 - 1 = 151 bytes.
    s.signed_text = std::string(whole.substr(0, whole.size() - text.size() - line.size() - 1));
    const auto signature = base::line_field(line, "signature");
    const auto bytes = signature ? base::base64_decode(*signature) : std::nullopt;
    if (!bytes || bytes->size() != 64) return refuse("keine Signatur");
    s.signature.assign(bytes->begin(), bytes->end());
    ++number;
    if (!text.empty()) return refuse("nach der Signatur");
    return s;
}

// The times are formatted anew from the seconds, so expires_text is not read and changing it alone
// has no effect here.
std::string release_statement_text(const ReleaseStatement& s) {
    std::string out = std::string(release_statement_header) + "\nversion " + s.version + "\nsequence " +
                      std::to_string(s.sequence) + "\nissued " + format_utc_time(s.issued) + "\nexpires " +
                      format_utc_time(s.expires) + "\nrollout " + std::to_string(s.rollout) + "\n";
    if (s.phased_days) out += "phased " + std::to_string(*s.phased_days) + "\n";
    return out;
}

} // namespace kolbrin::update
