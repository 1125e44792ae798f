// Portable code only: what the updater makes of the release statement the server gave, or of its
// absence, against what this installation accepted before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "signature/ecdsa.hpp"
#include "update/release_statement.hpp"

namespace kolbrin::update {

// The statement this installation accepted last: its sequence and the SHA-256 of its bytes.
struct AcceptedStatement {
    std::uint64_t sequence = 0;
    base::Sha256Digest digest{};
    bool operator==(const AcceptedStatement&) const = default;
};

// What the run is to do.
struct ReleaseVerdict {
    // No statement, and none needed: the version document alone decides, as before statements.
    bool without_statement = false;
    std::string version;     // the newest version, by the statement
    bool offered = false;    // this installation is within the statement's share
    std::uint32_t share = 0; // the share, in hundredths of a percent
    bool issued_in_future = false;
    AcceptedStatement accepted; // what to keep now
};

inline constexpr const char* message_statement_gone =
    "Der Server liefert keine signierte Versionsangabe mehr";
inline constexpr const char* message_statement_older =
    "Die Versionsangabe des Servers ist älter als die zuletzt angenommene";
inline constexpr const char* message_statement_unsigned =
    "Die Versionsangabe des Servers ist nicht gültig signiert";

// Judges the statement `text` (nullopt: the server has none, a 404) at `now`. Throws base::Failure
// (kind release_statement) with the user's message where it is refused: none where this
// installation accepted one before or `required`; one that does not parse or is not signed by one
// of `keys`; one whose expiry has passed ("… abgelaufen (gültig bis <its own text>)"); one older
// than `accepted`, or of the same sequence with other bytes. `identifier` is this installation's.
ReleaseVerdict judge_release_statement(std::optional<std::string_view> text,
                                       const std::vector<signature::PublicKey>& keys,
                                       const std::optional<AcceptedStatement>& accepted, bool required,
                                       Seconds now, std::string_view identifier);

} // namespace kolbrin::update
