// libFuzzer target: the release statement is outside input. Whatever it holds, one that parses has
// a version that is a version number, a share up to 100, an expiry after its issue, a signature of
// 64 bytes, and is exactly its signed text (written back the same) and its signature line. The same
// bytes as the updater's kept record of the statement it accepted last: one that reads is written
// back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.hpp"
#include "update/release_check.hpp"
#include "update/release_statement.hpp"
#include "update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto kept = update::parse_accepted_statement(text))
        if (update::format_accepted_statement(*kept) != text) std::abort();
    const auto s = update::parse_release_statement(text);
    if (!s) return 0;
    update::parse_version_number(s->version); // throws (and so aborts the run) where it is none
    if (s->rollout > 100 || s->expires <= s->issued || s->signature.size() != 64 ||
        (s->phased_days && (*s->phased_days == 0 || *s->phased_days > update::max_phased_days)))
        std::abort();
    if (update::release_statement_text(*s) != s->signed_text) std::abort();
    const std::string line =
        "signature " +
        base::base64_encode(std::vector<std::uint8_t>(s->signature.begin(), s->signature.end())) + "\n";
    if (s->signed_text + line != text) std::abort();
    return 0;
}
