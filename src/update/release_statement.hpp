// Portable code only: the release statement, /kb/release. A strict text in lines, each field once,
// in this order, nothing else, every line ending in "\n":
//
//   KOLBRIN-RELEASE 1
//   version V        the newest version: the text its archive is addressed with, a version number
//   sequence N       a decimal that every new statement raises
//   issued T         T as YYYY-MM-DDThh:mm:ssZ, UTC
//   expires T
//   rollout P        0 to 100: the share of installations offered V (0 pulls the release)
//   phased D         optional: the share grows evenly from P to 100 over D days after `issued`
//   signature S      base64 of an ECDSA P-256 signature (r, s) by a trusted key over the bytes
//                    before this line, with release_statement_subject in front
//
// The subject sets the statement's signature apart from an archive's and a delta's (whose
// subjects begin otherwise), so that none passes for another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace kolbrin::update {

inline constexpr std::string_view release_statement_header = "KOLBRIN-RELEASE 1";
inline constexpr std::string_view release_statement_subject{"KOLBRIN-RELEASE-1\0", 18};
// A statement is a few lines: a body beyond this is none.
inline constexpr std::uint64_t max_release_statement_size = 64 * 1024;
// The longest phase a statement may name, in days (ten years).
inline constexpr std::uint64_t max_phased_days = 3650;

// Seconds since 1970-01-01T00:00:00Z.
using Seconds = std::int64_t;

struct ReleaseStatement {
    std::string version;
    std::uint64_t sequence = 0;
    Seconds issued = 0;
    Seconds expires = 0;
    std::string expires_text; // as the statement writes it, for the message of an expired one
    unsigned rollout = 100;
    std::optional<std::uint64_t> phased_days;
    std::string signed_text; // the bytes before the signature line
    std::string signature;   // 64 bytes: r, then s
    bool operator==(const ReleaseStatement&) const = default;
};

// The statement `text` holds; nullopt, with the line and the reason in `error`, for anything that
// breaks the form above (the signature is checked elsewhere, only its form here).
std::optional<ReleaseStatement> parse_release_statement(std::string_view text,
                                                        base::ParseError* error = nullptr);

// YYYY-MM-DDThh:mm:ssZ: a real date of the years 1970 to 9999 and a time of day (no leap second).
std::optional<Seconds> parse_utc_time(std::string_view text);
// The system's clock now, in the same seconds.
Seconds utc_now();
std::string format_utc_time(Seconds time);

// The text before the signature line of `statement` (its own signed_text is not read).
std::string release_statement_text(const ReleaseStatement& statement);

} // namespace kolbrin::update
