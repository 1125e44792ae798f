// Portable code only: what the updater makes of the release statement the server gave, or of its
// absence, against what this installation accepted before.
#pragma once

#include <cstdint>
#include <functional>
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

// The accepted statement as the updater keeps it, "sequence N\nsha256 HEX\n" (HEX lower case),
// and read back; nullopt for any other text.
std::string format_accepted_statement(const AcceptedStatement& accepted);
std::optional<AcceptedStatement> parse_accepted_statement(std::string_view text);

// An installation's rollout identifier: 128 random bits as 32 lower-case hexadecimal digits.
std::string new_rollout_identifier();
bool is_rollout_identifier(std::string_view text);

// What the run is to do.
struct ReleaseVerdict {
    // No statement, and none needed: the version document alone decides, as before statements.
    bool without_statement = false;
    std::string version;     // the newest version, by the statement
    bool offered = false;    // this installation is within the statement's share
    std::uint32_t share = 0; // the share, in hundredths of a percent
    bool issued_in_future = false;
    Seconds issued = 0;
    std::string expires_text;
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
// than `accepted`, or of the same sequence with other bytes. `identifier` gives this
// installation's, asked for only where the share is neither none nor all. `channel`: whose
// statement it is (channels.hpp), which its signature must name.
ReleaseVerdict judge_release_statement(std::optional<std::string_view> text,
                                       const std::vector<signature::PublicKey>& keys,
                                       const std::optional<AcceptedStatement>& accepted, bool required,
                                       Seconds now, const std::function<std::string()>& identifier,
                                       std::string_view channel = "stable");

} // namespace kolbrin::update
