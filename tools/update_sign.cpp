// update-sign: the publisher's tool for signed update archives (Linux, OpenSSL). This file reads
// the command line; the work is in signing.*, publish.*, delta_maker.* and web_root.*.
//
//   update-sign keygen KEY.pem
//       writes a new private key (mode 0600) and prints the public key setting
//   update-sign sign --key KEY.pem --version V update.zip
//       writes the signature for version text V into the archive's comment (through a new file
//       renamed over the old one, so that an interruption never loses the archive)
//   update-sign publish --key KEY.pem --version V --from DIR --web-root ROOT [--force]
//                       [--deltas K] [--delta-level L] [--no-executable-deltas]
//                       [--notes FILE] [--important]
//       makes, checks, signs and verifies the archive of the files under DIR and publishes it as
//       ROOT/kb/V/update.zip, then the deltas from the K (default 3; 0 for none) highest earlier
//       releases in ROOT that a trusted key signed as ROOT/kb/V/from/I.zip (zstd level L, default
//       19, the files spread over every core; a delta not smaller than 90 % of the full archive is
//       left out), each with ROOT/kb/V/from/I.pe.zip beside it where frames that understand
//       executables make it smaller (not with --no-executable-deltas), then ROOT/kb/newest; refuses a version
//       the updater would not offer over the published one (unless --force, which also rewrites V's deltas)
//       then ROOT/kb/release, the release statement: version V, a sequence one above the current
//       statement's, issued now, expiring in E days (--expires, default 14), offered to P percent
//       (--rollout, default 100), growing to all over D days (--phased), signed by the statement key
//       (--statement-key, the archive key where not given); before the statement, ROOT/kb/V/notes,
//       signed by that key: the notes of V (--notes FILE: UTF-8, line breaks only, at most 16 KiB)
//       and of the earlier releases whose notes verify, the sizes of the archive and the deltas, and
//       whether V may not be skipped (--important)
//       With --channel C (lower-case letters, digits and "-", at most 32), C's statement
//       ROOT/kb/channels/C/release instead of stable's and kb/newest, which stay as they are
//   update-sign release --web-root ROOT --key KEY.pem [--channel C] [--rollout P] [--phased D]
//                       [--expires E]
//       signs the current statement (stable's, or C's) again with a higher sequence and a new
//       expiry, and a new share where given; no archive is touched (the daily job that keeps the
//       statements fresh names each channel it keeps)
//   update-sign promote --web-root ROOT --key KEY.pem --version V [--channel C] [--force]
//                       [--rollout P] [--phased D] [--expires E]
//       names the already published V (its archive verified with the key's public half or a key
//       the build trusts) in C's statement (stable's by default, and kb/newest), with a sequence
//       above the current one; a V below the version the statement names now only with --force
//   update-sign notes --web-root ROOT --key KEY.pem --version V [--notes FILE]
//                     [--important | --not-important]
//       signs V's notes document kb/V/notes again: new notes, or a version that became important
//       (or no longer is); no archive is touched
//   update-sign verify --public-key K --version V update.zip
//       checks an archive as the updater does, with the public key(s) K
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <malloc.h>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "signature/update_signature.hpp"
#include "tools/notes.hpp"
#include "tools/publish.hpp"
#include "tools/signing.hpp"
#include "tools/statement.hpp"
#include "tools/web_root.hpp"
#include "update/channels.hpp"

namespace {

using namespace kolbrin;
using tools::Error;

int sign(const std::string& key_path, const std::string& version, const std::string& archive_path) {
    const tools::Key key = tools::load_private_key(key_path);
    tools::write_file_atomically(archive_path,
                                 tools::signed_for(key.get(), signature::full_archive_subject(version),
                                                   tools::read_file(archive_path), archive_path));
    return 0;
}

int verify(const std::string& keys_text, const std::string& version, const std::string& archive_path) {
    const auto keys = signature::parse_public_keys(keys_text);
    if (!keys || keys->empty()) throw Error{"not a public key setting: " + keys_text};
    const std::string archive = tools::read_file(archive_path);
    try {
        signature::check_update_signature(version, {archive.data(), archive.size()}, *keys);
    } catch (const base::Failure& f) {
        std::fprintf(stderr, "%s: %s\n", archive_path.c_str(), f.message().c_str());
        return 1;
    }
    std::printf("%s: signed for version %s by a trusted key\n", archive_path.c_str(), version.c_str());
    return 0;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: update-sign keygen KEY.pem\n"
        "       update-sign sign --key KEY.pem --version V update.zip\n"
        "       update-sign publish --key KEY.pem --version V --from DIR --web-root ROOT [--force]\n"
        "                           [--deltas K] [--delta-level L] [--no-executable-deltas]\n"
        "                           [--statement-key KEY.pem]\n"
        "                           [--expires DAYS] [--rollout P] [--phased DAYS]\n"
        "                           [--notes FILE] [--important]\n"
        "                           [--channel C]\n"
        "       update-sign release --web-root ROOT --key KEY.pem [--channel C] [--rollout P]\n"
        "                           [--phased DAYS] [--expires DAYS]\n"
        "       update-sign promote --web-root ROOT --key KEY.pem --version V [--channel C] [--force]\n"
        "                           [--rollout P] [--phased DAYS] [--expires DAYS]\n"
        "       update-sign notes --web-root ROOT --key KEY.pem --version V [--notes FILE]\n"
        "                         [--important | --not-important]\n"
        "       update-sign verify --public-key K --version V update.zip\n");
    return 2;
}

// A whole decimal number from `low` to `high`.
bool number_in(const std::string& text, int low, int high, int& value) {
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size() && value >= low && value <= high;
}

// The statement's options at args[i] (and its value, after which i stands); false where args[i]
// is none of them or its value is out of range.
bool statement_option(const std::vector<std::string>& args, std::size_t& i, tools::StatementOptions& o,
                      bool& valid) {
    if (i + 1 >= args.size()) return false;
    std::optional<int>* target = args[i] == "--expires"   ? &o.expires_days
                                 : args[i] == "--rollout" ? &o.rollout
                                 : args[i] == "--phased"  ? &o.phased_days
                                                          : nullptr;
    if (target == nullptr) return false;
    const int low = args[i] == "--rollout" ? 0 : 1;
    const int high = args[i] == "--rollout" ? 100 : static_cast<int>(update::max_phased_days);
    int value = 0;
    valid = number_in(args[++i], low, high, value);
    *target = value;
    return true;
}

// release and promote: the same options, promote's version beside them.
int statement_command(const std::vector<std::string>& args) {
    const bool promote = args[0] == "promote";
    std::string web_root, key, version, channel = "stable";
    bool force = false;
    tools::StatementOptions o;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        bool valid = true;
        if (statement_option(args, i, o, valid)) {
            if (!valid) return usage();
        } else if (args[i] == "--web-root" && has_value) {
            web_root = args[++i];
        } else if (args[i] == "--key" && has_value) {
            key = args[++i];
        } else if (args[i] == "--channel" && has_value) {
            channel = args[++i];
            if (!update::is_channel_name(channel)) return usage();
        } else if (promote && args[i] == "--version" && has_value) {
            version = args[++i];
        } else if (promote && args[i] == "--force") {
            force = true;
        } else {
            return usage();
        }
    }
    if (web_root.empty() || key.empty() || (promote && version.empty())) return usage();
    const tools::Key k = tools::load_private_key(key);
    if (!promote) {
        tools::resign_statement(web_root, k.get(), o, channel);
        return 0;
    }
    tools::promote_statement(web_root, version, k.get(), k.get(), o, channel, force);
    if (channel == update::stable_channel)
        tools::write_file_atomically((std::filesystem::path(web_root) / "kb" / "newest").string(), version);
    return 0;
}

int notes_command(const std::vector<std::string>& args) {
    std::string web_root, key, version, notes_file;
    std::optional<bool> important;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--web-root" && has_value) {
            web_root = args[++i];
        } else if (args[i] == "--key" && has_value) {
            key = args[++i];
        } else if (args[i] == "--version" && has_value) {
            version = args[++i];
        } else if (args[i] == "--notes" && has_value) {
            notes_file = args[++i];
        } else if ((args[i] == "--important" || args[i] == "--not-important") && !important) {
            important = args[i] == "--important";
        } else {
            return usage();
        }
    }
    if (web_root.empty() || key.empty() || version.empty()) return usage();
    std::optional<std::vector<std::string>> notes;
    if (!notes_file.empty()) notes = tools::read_notes_file(notes_file);
    const tools::Key k = tools::load_private_key(key);
    tools::resign_notes(web_root, version, k.get(), notes, important);
    return 0;
}

int publish_command(const std::vector<std::string>& args) {
    tools::PublishOptions o;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        bool valid = true;
        if (statement_option(args, i, o.statement, valid)) {
            if (!valid) return usage();
        } else if (args[i] == "--statement-key" && has_value) {
            o.statement_key = args[++i];
        } else if (args[i] == "--force") {
            o.force = true;
        } else if (args[i] == "--notes" && has_value) {
            o.notes_file = args[++i];
        } else if (args[i] == "--important") {
            o.important = true;
        } else if (args[i] == "--key" && has_value) {
            o.key = args[++i];
        } else if (args[i] == "--version" && has_value) {
            o.version = args[++i];
        } else if (args[i] == "--from" && has_value) {
            o.from = args[++i];
        } else if (args[i] == "--web-root" && has_value) {
            o.web_root = args[++i];
        } else if (args[i] == "--channel" && has_value) {
            o.channel = args[++i];
            if (!update::is_channel_name(o.channel)) return usage();
        } else if (args[i] == "--no-executable-deltas") {
            o.executable_deltas = false;
        } else if (args[i] == "--deltas" && has_value) {
            if (!number_in(args[++i], 0, 100, o.deltas)) return usage();
        } else if (args[i] == "--delta-level" && has_value) {
            if (!number_in(args[++i], 1, 22, o.delta_level)) return usage();
        } else {
            return usage();
        }
    }
    if (o.key.empty() || o.version.empty() || o.from.empty() || o.web_root.empty()) return usage();
    tools::publish(o);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Frames, files and their compressors come and go by the megabyte on several threads: each
    // such block mapped and given back whole, so that what was freed does not stay in the
    // threads' heaps (glibc would otherwise raise its threshold to the largest block freed).
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "keygen") {
            std::printf("KOLBRIN_UPDATE_PUBLIC_KEYS=%s\n", tools::generate_key(args[1]).c_str());
            return 0;
        }
        if (!args.empty() && args[0] == "publish") return publish_command(args);
        if (!args.empty() && (args[0] == "release" || args[0] == "promote")) return statement_command(args);
        if (!args.empty() && args[0] == "notes") return notes_command(args);
        if (args.size() == 6 && (args[0] == "sign" || args[0] == "verify")) {
            const std::string key_option = args[0] == "sign" ? "--key" : "--public-key";
            std::string key, version;
            for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
                if (args[i] == key_option) {
                    key = args[i + 1];
                } else if (args[i] == "--version") {
                    version = args[i + 1];
                } else {
                    return usage();
                }
            }
            if (key.empty() || version.empty()) return usage();
            return args[0] == "sign" ? sign(key, version, args[5]) : verify(key, version, args[5]);
        }
        return usage();
    } catch (const Error& e) {
        std::fprintf(stderr, "update-sign: %s\n", e.message.c_str());
        return 1;
    }
}
