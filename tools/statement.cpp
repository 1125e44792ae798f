// Linux only.
#include "tools/statement.hpp"

#include <chrono>
#include <cstdio>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "signature/update_signature.hpp"
#include "tools/signing.hpp"
#include "tools/web_root.hpp"
#include "update/channels.hpp"
#include "update/settings.hpp"
#include "update/version.hpp"

namespace kolbrin::tools {
namespace {

namespace fs = std::filesystem;

// kb/release for stable, kb/channels/C/release for channel C.
fs::path statement_path(const fs::path& root, const std::string& channel) {
    // The first character is cut to make the path relative: joined to an absolute path, fs::path
    // drops its left side, and root / "/kb/release" would be /kb/release, outside the web root.
    return root / update::channel_statement_path(channel).substr(1);
}

// The web root's statement of `channel` as it lies there; none where there is none. One the updater
// could not read is refused: its sequence, which the next must exceed, is unknown.
std::optional<update::ReleaseStatement> current_statement(const fs::path& root, const std::string& channel) {
    const fs::path path = statement_path(root, channel);
    std::error_code error;
    if (!fs::exists(path, error)) return std::nullopt;
    base::ParseError why;
    auto statement = update::parse_release_statement(read_file(path.string()), &why);
    if (!statement)
        throw Error{path.string() + " cannot be read by the updater (" + why.text() +
                    "): mend it by hand, keeping its sequence, or publish again with a higher one"};
    return statement;
}

// `statement` with the sequence that follows the web root's, signed for `channel`, checked with the
// key's public half and written into place.
update::ReleaseStatement write_statement(const fs::path& root, update::ReleaseStatement statement,
                                         EVP_PKEY* key,
                                         const std::optional<update::ReleaseStatement>& current,
                                         const std::string& channel) {
    // One more would wrap to 0, below every sequence used before.
    if (current && current->sequence == UINT64_MAX)
        throw Error{"the sequence cannot grow beyond its largest"};
    // The first statement of a channel gets 1; after 41 comes 42.
    statement.sequence = current ? current->sequence + 1 : 1;
    // The signed text is made from the fields, so the sequence must be set before it. A statement
    // copied from the current one still carries its old text and signature, and both are replaced
    // here.
    statement.signed_text = update::release_statement_text(statement);
    // The subject is signed ahead of the text but not written to the file. The reader supplies it
    // from the channel it asked for, so one channel's statement does not verify as another's.
    const std::string subject = signature::statement_subject(update::signed_channel(channel));
    const auto raw = sign_parts(key, {subject, statement.signed_text});
    statement.signature.assign(raw.begin(), raw.end());
    const std::string text = statement.signed_text + "signature " + base::base64_encode(raw) + "\n";
    // The finished text goes through the updater's own parser and signature check before the disk
    // is touched, so a failure here leaves the web root's statement as it was.
    const auto read_back = update::parse_release_statement(text);
    if (!read_back || *read_back != statement ||
        !signature::release_statement_signed(read_back->signed_text, read_back->signature,
                                             *signature::parse_public_keys(public_key_setting(key)),
                                             update::signed_channel(channel)))
        throw Error{"the release statement does not verify"};
    const fs::path path = statement_path(root, channel);
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    write_file_atomically(path.string(), text);
    // "%%%s" prints a percent sign and then the phase, as in "rollout 10 % growing to 100 % over 7
    // days". The temporary string behind c_str() lives until the whole call ends.
    std::printf("release statement: %s, version %s, sequence %llu, rollout %u %%%s, expires %s\n",
                path.string().c_str(), statement.version.c_str(),
                static_cast<unsigned long long>(statement.sequence), statement.rollout,
                statement.phased_days
                    ? (" growing to 100 % over " + std::to_string(*statement.phased_days) + " days").c_str()
                    : "",
                statement.expires_text.c_str());
    return statement;
}

// Needs s.issued to be set already. The expiry counts from now and not from the issue: 14 days are
// 14 * 86400 = 1209600 seconds. With an old issue time kept, the check fails only if the clock
// stands so far behind it that even the new expiry does not pass it.
void set_expiry(update::ReleaseStatement& s, const StatementOptions& o) {
    s.expires = update::utc_now() +
                static_cast<update::Seconds>(o.expires_days.value_or(default_expiry_days)) * 86400;
    s.expires_text = update::format_utc_time(s.expires);
    if (s.expires <= s.issued) throw Error{"the statement would expire before it is issued"};
}

// The keys a statement or archive already in the web root must verify with: the key's public half
// and the ones the build trusts for `trusted` (a setting).
std::vector<signature::PublicKey> keys_with(EVP_PKEY* key, const std::string& trusted) {
    std::vector<signature::PublicKey> keys = *signature::parse_public_keys(public_key_setting(key));
    // A setting that does not parse adds no keys, and the key's own public half still counts.
    if (const auto more = signature::parse_public_keys(trusted))
        keys.insert(keys.end(), more->begin(), more->end());
    return keys;
}

} // namespace

// Only the sequence is taken over from the current statement. A share, phase or expiry not given
// falls back to the default, so publishing without a rollout over a statement at 10 percent offers
// the new version to 100.
update::ReleaseStatement publish_statement(const fs::path& root, const std::string& version, EVP_PKEY* key,
                                           const StatementOptions& o, const std::string& channel) {
    const auto current = current_statement(root, channel);
    update::ReleaseStatement s;
    s.version = version;
    s.issued = update::utc_now();
    s.rollout = static_cast<unsigned>(o.rollout.value_or(100));
    if (o.phased_days) s.phased_days = static_cast<std::uint64_t>(*o.phased_days);
    set_expiry(s, o);
    return write_statement(root, std::move(s), key, current, channel);
}

update::ReleaseStatement resign_statement(const fs::path& root, EVP_PKEY* key, const StatementOptions& o,
                                          const std::string& channel) {
    const fs::path path = statement_path(root, channel);
    const auto current = current_statement(root, channel);
    if (!current) throw Error{path.string() + " does not exist: publish or promote a release first"};
    // What is signed again must be what a trusted key signed: a web root changed behind the
    // publisher's back is not made good by the signature.
    if (!signature::release_statement_signed(current->signed_text, current->signature,
                                             keys_with(key, update::trusted_statement_keys()),
                                             update::signed_channel(channel)))
        throw Error{path.string() + " is not signed by this key or one the build trusts"};
    std::error_code error;
    // The version becomes part of a path only after the signature over it has been verified.
    const fs::path archive = root / "kb" / current->version / "update.zip";
    if (!fs::is_regular_file(archive, error))
        throw Error{"the statement names version " + current->version + ", but " + archive.string() +
                    " does not exist"};
    update::ReleaseStatement s = *current;
    // The daily signing gives neither option and must leave the issue time alone: moving it would
    // start a phased rollout anew each day.
    if (o.rollout || o.phased_days) {
        s.issued = update::utc_now();
        if (o.rollout) s.rollout = static_cast<unsigned>(*o.rollout);
        // The old phase goes even when only a rollout is given. A phase given alone keeps the
        // current share as its start: 10 percent with 7 days becomes 10 growing over 7 days from
        // now.
        s.phased_days.reset();
        if (o.phased_days) s.phased_days = static_cast<std::uint64_t>(*o.phased_days);
    }
    set_expiry(s, o);
    return write_statement(root, std::move(s), key, current, channel);
}

update::ReleaseStatement promote_statement(const fs::path& root, const std::string& version, EVP_PKEY* key,
                                           EVP_PKEY* archive_key, const StatementOptions& o,
                                           const std::string& channel, bool force) {
    // Parsed before the version is used as a directory name, and outside the later try block, so
    // that a failure there can only concern the current statement's version.
    const update::VersionNumber number = [&] {
        try {
            return update::parse_version_number(version);
        } catch (const base::Failure& f) {
            throw Error{"the updater cannot read the version: " + f.message()};
        }
    }();
    const fs::path archive = root / "kb" / version / "update.zip";
    std::error_code error;
    if (!fs::is_regular_file(archive, error))
        throw Error{archive.string() + " does not exist: publish " + version + " first"};
    const std::string bytes = read_file(archive.string());
    try {
        // The signature is checked for this version's text, so an archive signed for another
        // version and lying in this folder is refused.
        signature::verify_update_signature(version, {bytes.data(), bytes.size()},
                                           keys_with(archive_key, update::trusted_update_keys()));
    } catch (const base::Failure& f) {
        throw Error{archive.string() + " does not verify: " + f.message()};
    }
    // An unreadable current statement throws here, even with force. Force overrides only the
    // comparison of versions below, not this or the archive's signature.
    const auto current = current_statement(root, channel);
    if (current) {
        std::string why;
        try {
            // The version named now passes by the text comparison, whatever update_offered says of
            // equal versions, so it can be promoted again with a new plan. With 2.1 named now, 2.1
            // passes and 2.0 needs force.
            if (!update::update_offered(update::parse_version_number(current->version), number) &&
                current->version != version)
                why = "version " + version + " is below " + current->version + ", which " +
                      statement_path(root, channel).string() + " names now";
        } catch (const base::Failure&) {
            why = "the current statement's version cannot be read by the updater";
        }
        if (!why.empty() && !force) throw Error{why + " (--force promotes anyway)"};
    }
    // The sequence grows even when the version goes down: a forced step back from sequence 41 is
    // written as 42, so that it follows the statement it replaces.
    return publish_statement(root, version, key, o, channel);
}

} // namespace kolbrin::tools
