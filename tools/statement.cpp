// Linux only.
#include "tools/statement.hpp"

#include <chrono>
#include <cstdio>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "signature/update_signature.hpp"
#include "tools/signing.hpp"
#include "tools/web_root.hpp"
#include "update/settings.hpp"

namespace kolbrin::tools {
namespace {

namespace fs = std::filesystem;

fs::path statement_path(const fs::path& root) {
    return root / "kb" / "release";
}

// The web root's statement as it lies there; none where there is none. One the updater could not
// read is refused: its sequence, which the next must exceed, is unknown.
std::optional<update::ReleaseStatement> current_statement(const fs::path& root) {
    std::error_code error;
    if (!fs::exists(statement_path(root), error)) return std::nullopt;
    base::ParseError why;
    auto statement = update::parse_release_statement(read_file(statement_path(root).string()), &why);
    if (!statement)
        throw Error{statement_path(root).string() + " cannot be read by the updater (" + why.text() +
                    "): mend it by hand, keeping its sequence, or publish again with a higher one"};
    return statement;
}

// `statement` with the sequence that follows the web root's, signed, checked with the key's public
// half and written into place.
update::ReleaseStatement write_statement(const fs::path& root, update::ReleaseStatement statement,
                                         EVP_PKEY* key,
                                         const std::optional<update::ReleaseStatement>& current) {
    if (current && current->sequence == UINT64_MAX)
        throw Error{"the sequence cannot grow beyond its largest"};
    statement.sequence = current ? current->sequence + 1 : 1;
    statement.signed_text = update::release_statement_text(statement);
    const auto raw = sign_parts(key, {signature::statement_message_prefix, statement.signed_text});
    statement.signature.assign(raw.begin(), raw.end());
    const std::string text = statement.signed_text + "signature " + base::base64_encode(raw) + "\n";
    const auto read_back = update::parse_release_statement(text);
    if (!read_back || *read_back != statement ||
        !signature::release_statement_signed(read_back->signed_text, read_back->signature,
                                             *signature::parse_public_keys(public_key_setting(key))))
        throw Error{"the release statement does not verify"};
    write_file_atomically(statement_path(root).string(), text);
    std::printf("release statement: %s, version %s, sequence %llu, rollout %u %%%s, expires %s\n",
                statement_path(root).string().c_str(), statement.version.c_str(),
                static_cast<unsigned long long>(statement.sequence), statement.rollout,
                statement.phased_days
                    ? (" growing to 100 % over " + std::to_string(*statement.phased_days) + " days").c_str()
                    : "",
                statement.expires_text.c_str());
    return statement;
}

void set_expiry(update::ReleaseStatement& s, const StatementOptions& o) {
    s.expires = update::utc_now() +
                static_cast<update::Seconds>(o.expires_days.value_or(default_expiry_days)) * 86400;
    s.expires_text = update::format_utc_time(s.expires);
    if (s.expires <= s.issued) throw Error{"the statement would expire before it is issued"};
}

} // namespace

update::ReleaseStatement publish_statement(const fs::path& root, const std::string& version, EVP_PKEY* key,
                                           const StatementOptions& o) {
    const auto current = current_statement(root);
    update::ReleaseStatement s;
    s.version = version;
    s.issued = update::utc_now();
    s.rollout = static_cast<unsigned>(o.rollout.value_or(100));
    if (o.phased_days) s.phased_days = static_cast<std::uint64_t>(*o.phased_days);
    set_expiry(s, o);
    return write_statement(root, std::move(s), key, current);
}

update::ReleaseStatement resign_statement(const fs::path& root, EVP_PKEY* key, const StatementOptions& o) {
    const auto current = current_statement(root);
    if (!current) throw Error{statement_path(root).string() + " does not exist: publish a release first"};
    // What is signed again must be what a trusted key signed: a web root changed behind the
    // publisher's back is not made good by the signature.
    std::vector<signature::PublicKey> keys = *signature::parse_public_keys(public_key_setting(key));
    if (const auto trusted = signature::parse_public_keys(update::trusted_statement_keys()))
        keys.insert(keys.end(), trusted->begin(), trusted->end());
    if (!signature::release_statement_signed(current->signed_text, current->signature, keys))
        throw Error{statement_path(root).string() + " is not signed by this key or one the build trusts"};
    std::error_code error;
    const fs::path archive = root / "kb" / current->version / "update.zip";
    if (!fs::is_regular_file(archive, error))
        throw Error{"the statement names version " + current->version + ", but " + archive.string() +
                    " does not exist"};
    update::ReleaseStatement s = *current;
    if (o.rollout || o.phased_days) {
        s.issued = update::utc_now();
        if (o.rollout) s.rollout = static_cast<unsigned>(*o.rollout);
        s.phased_days.reset();
        if (o.phased_days) s.phased_days = static_cast<std::uint64_t>(*o.phased_days);
    }
    set_expiry(s, o);
    return write_statement(root, std::move(s), key, current);
}

} // namespace kolbrin::tools
