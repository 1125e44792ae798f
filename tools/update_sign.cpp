// update-sign: the publisher's tool for signed update archives (Linux, OpenSSL).
//
//   update-sign keygen KEY.pem
//       writes a new private key (mode 0600) and prints the public key setting
//   update-sign sign --key KEY.pem --version V update.zip
//       writes the signature for version text V into the archive's comment (through a new file
//       renamed over the old one, so that an interruption never loses the archive)
//   update-sign publish --key KEY.pem --version V --from DIR --web-root ROOT [--force]
//                       [--deltas K] [--delta-level L]
//       makes, checks, signs and verifies the archive of the files under DIR and publishes it as
//       ROOT/kb/V/update.zip, then the deltas from the K (default 3; 0 for none) highest earlier
//       releases in ROOT as ROOT/kb/V/from/I.zip (each earlier archive verified with the keys the
//       build trusts; zstd level L, default 19, on every core; a delta not smaller than 90 % of the
//       full archive is left out), then ROOT/kb/newest; refuses a version the updater would not
//       offer over the published one (unless --force, which also rewrites V's deltas)
//   update-sign verify --public-key K --version V update.zip
//       checks an archive as the updater does, with the public key(s) K
#include <algorithm>
#include <charconv>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "install/installation.hpp"
#include "install/plan.hpp"
#include "net/http_client.hpp"
#include "signature/update_signature.hpp"
#include "tools/delta_maker.hpp"
#include "update/settings.hpp"
#include "update/version.hpp"
#include "zip/archive_check.hpp"
#include "zip/names.hpp"
#include "zip/zip_writer.hpp"

namespace {

using namespace kolbrin::base;
using namespace kolbrin::signature;

struct Error {
    std::string message;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error{"cannot read " + path + ": " + std::strerror(errno)};
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes `bytes` in place of `path` durably: into a new file beside it, synced, renamed over it,
// and the folder synced. An interruption leaves the old file or the new one, never a part.
void write_file(const std::string& path, const std::string& bytes) {
    const std::string fresh = path + ".new-" + std::to_string(::getpid());
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw Error{"cannot create " + fresh + ": " + std::strerror(errno)};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const int error = done < bytes.size() ? errno : 0;
    const bool synced = done == bytes.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !synced || ::rename(fresh.c_str(), path.c_str()) != 0) {
        const int e = error != 0 ? error : errno;
        ::unlink(fresh.c_str());
        throw Error{"cannot write " + path + ": " + std::strerror(e)};
    }
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string public_key_setting(EVP_PKEY* key) {
    unsigned char point[65];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point, &length) != 1 ||
        length != 65)
        throw Error{"the key is not a P-256 key"};
    return base64_encode(std::span<const std::uint8_t>(point, length));
}

int keygen(const std::string& path) {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) throw Error{"cannot generate a key"};
    EVP_PKEY_set_utf8_string_param(key.get(), "point-format", "uncompressed");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) throw Error{"cannot create " + path + ": " + std::strerror(errno)};
    std::FILE* out = ::fdopen(fd, "w");
    const bool written =
        out != nullptr && PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out != nullptr) std::fclose(out);
    if (!written) throw Error{"cannot write " + path};
    std::printf("KOLBRIN_UPDATE_PUBLIC_KEYS=%s\n", public_key_setting(key.get()).c_str());
    return 0;
}

Key load_private_key(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) throw Error{"cannot read " + path + ": " + std::strerror(errno)};
    Key key(PEM_read_PrivateKey(in, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(in);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
        throw Error{path + " holds no EC private key"};
    public_key_setting(key.get()); // P-256 only
    return key;
}

// The archive with the signature for `subject` as its comment (replacing any comment it had).
std::string signed_for(EVP_PKEY* key, std::string subject, std::string archive, const std::string& name) {
    SignedMessage m;
    try {
        m = signed_message_for(std::move(subject), {archive.data(), archive.size()});
    } catch (const Failure&) {
        throw Error{name + " has no ZIP end record"};
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t der_length = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(md.get(), m.prefix.data(), m.prefix.size()) != 1 ||
        EVP_DigestSignUpdate(md.get(), m.archive_part.data(), m.archive_part.size()) != 1 ||
        EVP_DigestSignFinal(md.get(), nullptr, &der_length) != 1)
        throw Error{"cannot sign"};
    std::vector<unsigned char> der(der_length);
    if (EVP_DigestSignFinal(md.get(), der.data(), &der_length) != 1) throw Error{"cannot sign"};
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_length)), ECDSA_SIG_free);
    std::uint8_t raw[64];
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
        throw Error{"cannot sign"};

    // The comment becomes the signature, replacing any comment the archive had.
    const std::string comment = std::string(signature_comment_prefix) + base64_encode(raw);
    archive.resize(m.comment_offset);
    archive += static_cast<char>(comment.size() & 0xFF);
    archive += static_cast<char>(comment.size() >> 8);
    archive += comment;
    return archive;
}

// The full archive of `version`, signed.
std::string signed_archive(EVP_PKEY* key, const std::string& version, std::string archive, const std::string& name) {
    return signed_for(key, full_archive_subject(version), std::move(archive), name);
}

int sign(const std::string& key_path, const std::string& version, const std::string& archive_path) {
    Key key = load_private_key(key_path);
    write_file(archive_path, signed_archive(key.get(), version, read_file(archive_path), archive_path));
    return 0;
}

// MS-DOS date and time of 1980-01-01 00:00, the earliest there is: every release of the same
// files has the same bytes.
constexpr std::uint32_t fixed_time = (((1980 - 1980) << 9 | 1 << 5 | 1) << 16) | 0;

struct Options {
    std::string key, version, from, web_root;
    bool force = false;
    int deltas = 3;
    int delta_level = 19;
};

// The entries of the files and empty folders under `from`, by their paths relative to it
// ("/"-separated, sorted), deflated at the best ratio, execute bits kept.
std::vector<kolbrin::zip::WriterEntry> release_entries(const std::filesystem::path& from) {
    namespace fs = std::filesystem;
    std::vector<kolbrin::zip::WriterEntry> entries;
    std::error_code error;
    if (!fs::is_directory(from, error)) throw Error{from.string() + " is no folder"};
    for (auto it = fs::recursive_directory_iterator(from, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path& path = it->path();
        const std::string relative = path.lexically_relative(from).generic_string();
        const auto status = it->symlink_status();
        kolbrin::zip::WriterEntry e;
        e.made_by = (3 << 8) | 20; // Unix, so that the permissions count
        e.modified = fixed_time;
        e.level = 9;
        if (fs::is_symlink(status)) throw Error{relative + " is a symbolic link: an update archive holds files only"};
        if (fs::is_directory(status)) {
            if (!fs::is_empty(path)) continue; // made by the files in it
            e.name = relative + "/";
            e.method = 0;
            e.external_attributes = (040755u << 16) | 0x10;
        } else if (fs::is_regular_file(status)) {
            e.name = relative;
            e.data = read_file(path.string());
            const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            e.external_attributes = (executable ? 0100755u : 0100644u) << 16;
        } else {
            throw Error{relative + " is neither a file nor a folder"};
        }
        entries.push_back(std::move(e));
    }
    if (error) throw Error{"cannot read " + from.string() + ": " + error.message()};
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

// The deltas to `version` from the `o.deltas` highest earlier releases published under `root`,
// as kb/V/from/I.zip; the folder is made anew, so that a release published again has only its
// new deltas.
void publish_deltas(const Options& o, const kolbrin::update::VersionNumber& version, EVP_PKEY* key,
                    const std::string& setting, const std::string& full_archive) {
    namespace fs = std::filesystem;
    using namespace kolbrin;
    const fs::path root(o.web_root);
    const fs::path from_folder = root / "kb" / o.version / "from";
    std::error_code error;
    fs::remove_all(from_folder, error);
    if (error) throw Error{"cannot clear " + from_folder.string() + ": " + error.message()};
    if (o.deltas == 0) return;

    // The earlier releases: folders of kb/ with an update.zip, whose names are version texts the
    // updater reads, lower than V by its comparison.
    struct Earlier {
        std::string text;
        update::VersionNumber number;
    };
    std::vector<Earlier> earlier;
    for (auto it = fs::directory_iterator(root / "kb", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string text = it->path().filename().string();
        if (text == o.version || !fs::is_regular_file(it->path() / "update.zip")) continue;
        try {
            const update::VersionNumber number = update::parse_version_number(text);
            if (update::update_offered(number, version) && net::percent_encode_segment(text) == text)
                earlier.push_back({text, number});
        } catch (const Failure&) {
        }
    }
    if (error) throw Error{"cannot read " + (root / "kb").string() + ": " + error.message()};
    std::stable_sort(earlier.begin(), earlier.end(), [](const Earlier& a, const Earlier& b) {
        return kolbrin::update::update_offered(b.number, a.number); // highest first
    });
    if (earlier.size() > static_cast<std::size_t>(o.deltas)) earlier.resize(static_cast<std::size_t>(o.deltas));
    if (earlier.empty()) return;

    // Earlier archives serve as bases only when a key the build trusts signed them (the signing
    // key's own public half where the build trusts none).
    std::string trusted_setting = update::trusted_update_keys();
    if (trusted_setting.empty()) trusted_setting = setting;
    const auto trusted = parse_public_keys(trusted_setting);
    const tools::Release release = tools::release_of_archive({full_archive.data(), full_archive.size()});
    const tools::FrameOptions options{.level = o.delta_level,
                                      .threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
    fs::create_directories(from_folder, error);
    if (error) throw Error{"cannot make the folder " + from_folder.string()};
    for (const Earlier& e : earlier) {
        const std::string path = (root / "kb" / e.text / "update.zip").string();
        const std::string bytes = read_file(path);
        tools::Release base;
        try {
            check_update_signature(e.text, {bytes.data(), bytes.size()}, *trusted);
            base = tools::release_of_archive({bytes.data(), bytes.size()});
        } catch (const Failure& f) {
            std::fprintf(stderr, "update-sign: warning: no delta from %s: %s: %s\n", e.text.c_str(), path.c_str(),
                         f.message().c_str());
            continue;
        }
        const std::string delta = tools::make_delta(release, o.version, base, e.text, options);
        if (delta.size() * 10 >= full_archive.size() * 9) {
            std::printf("no delta from %s: %zu bytes, not below 90 %% of the full archive\n", e.text.c_str(),
                        delta.size());
            continue;
        }
        const std::string signed_delta = signed_for(key, delta_subject(o.version, e.text), delta, "the delta");
        try {
            check_delta_signature(o.version, e.text, {signed_delta.data(), signed_delta.size()},
                                                      *parse_public_keys(setting));
        } catch (const Failure& f) {
            throw Error{"the delta's signature does not verify: " + f.message()};
        }
        const fs::path target = from_folder / (e.text + ".zip");
        write_file(target.string(), signed_delta);
        std::printf("delta from %s: %s, %zu bytes (%.1f %% of the full archive)\n", e.text.c_str(),
                    target.string().c_str(), signed_delta.size(),
                    100.0 * static_cast<double>(signed_delta.size()) / static_cast<double>(full_archive.size()));
    }
}

int publish(const Options& o) {
    namespace fs = std::filesystem;
    using namespace kolbrin;
    // The version text: one the updater parses, and one that stands in the archive's URL as it is.
    update::VersionNumber version;
    try {
        version = update::parse_version_number(o.version);
    } catch (const Failure& f) {
        throw Error{"the updater cannot read the version: " + f.message()};
    }
    if (net::percent_encode_segment(o.version) != o.version || o.version == ".")
        throw Error{"the version text \"" + o.version + "\" cannot stand in a URL path as it is"};
    const fs::path root(o.web_root);
    const fs::path newest_path = root / "kb" / "newest";
    std::error_code error;
    if (fs::exists(newest_path, error)) {
        const std::string published = read_file(newest_path.string());
        std::string why;
        try {
            if (!update::update_offered(update::parse_version_number(published), version))
                why = "version " + o.version + " is not greater than the published " + published +
                      " by the updater's comparison: versions compare as decimal numbers (1.10 is 1.1, lower than 1.9),"
                      " so no installed " + published + " would be offered it";
        } catch (const Failure& f) {
            why = "the published version document cannot be read by the updater: " + f.message();
        }
        if (!why.empty() && !o.force) throw Error{why + " (--force publishes anyway)"};
        if (!why.empty()) std::fprintf(stderr, "update-sign: warning: %s\n", why.c_str());
    }

    // The archive, checked as the updater checks it before it installs anything.
    const auto entries = release_entries(o.from);
    const std::string archive = zip::write_zip(entries);
    try {
        zip::check_update_archive({archive.data(), archive.size()});
        const std::span<const char> bytes(archive.data(), archive.size());
        const zip::ArchiveLayout layout = zip::examine_archive(bytes);
        install::plan_entries(install::release_of(bytes, layout, ""));
    } catch (const Failure& f) {
        throw Error{"the updater would refuse this archive: " + f.message()};
    }
    const bool has_main_program = std::any_of(entries.begin(), entries.end(), [](const auto& e) {
        return zip::name_key(e.name) == zip::name_key("kolbrin.exe");
    });
    if (!has_main_program)
        std::fprintf(stderr, "update-sign: warning: %s has no kolbrin.exe at its top: the updater starts that file\n",
                     o.from.c_str());

    // Signed, and the signature checked with the key's public half.
    Key key = load_private_key(o.key);
    const std::string setting = public_key_setting(key.get());
    const std::string signed_bytes = signed_archive(key.get(), o.version, archive, "the archive");
    try {
        check_update_signature(o.version, {signed_bytes.data(), signed_bytes.size()}, *parse_public_keys(setting));
    } catch (const Failure& f) {
        throw Error{"the signature does not verify: " + f.message()};
    }

    // The archive first, then the deltas, then the document that points at them: an
    // interruption never leaves kb/newest naming a missing or partial archive.
    const fs::path folder = root / "kb" / o.version;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) throw Error{"cannot make the folder " + folder.string()};
    write_file((folder / "update.zip").string(), signed_bytes);
    publish_deltas(o, version, key.get(), setting, signed_bytes);
    write_file(newest_path.string(), o.version);
    std::printf("published version %s: %s, %zu bytes, %zu entries\nsigned by the key KOLBRIN_UPDATE_PUBLIC_KEYS=%s\n",
                o.version.c_str(), (folder / "update.zip").string().c_str(), signed_bytes.size(), entries.size(),
                setting.c_str());
    return 0;
}

int verify(const std::string& keys_text, const std::string& version, const std::string& archive_path) {
    const auto keys = parse_public_keys(keys_text);
    if (!keys || keys->empty()) throw Error{"not a public key setting: " + keys_text};
    const std::string archive = read_file(archive_path);
    try {
        check_update_signature(version, {archive.data(), archive.size()}, *keys);
    } catch (const Failure& f) {
        std::fprintf(stderr, "%s: %s\n", archive_path.c_str(), f.message().c_str());
        return 1;
    }
    std::printf("%s: signed for version %s by a trusted key\n", archive_path.c_str(), version.c_str());
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: update-sign keygen KEY.pem\n"
                         "       update-sign sign --key KEY.pem --version V update.zip\n"
                         "       update-sign publish --key KEY.pem --version V --from DIR --web-root ROOT [--force]\n"
                         "                           [--deltas K] [--delta-level L]\n"
                         "       update-sign verify --public-key K --version V update.zip\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
        if (!args.empty() && args[0] == "publish") {
            Options o;
            for (std::size_t i = 1; i < args.size(); ++i) {
                const bool has_value = i + 1 < args.size();
                if (args[i] == "--force") {
                    o.force = true;
                } else if (args[i] == "--key" && has_value) {
                    o.key = args[++i];
                } else if (args[i] == "--version" && has_value) {
                    o.version = args[++i];
                } else if (args[i] == "--from" && has_value) {
                    o.from = args[++i];
                } else if (args[i] == "--web-root" && has_value) {
                    o.web_root = args[++i];
                } else if ((args[i] == "--deltas" || args[i] == "--delta-level") && has_value) {
                    const std::string& text = args[++i];
                    int value = -1;
                    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
                    const bool deltas = args[i - 1] == "--deltas";
                    if (ec != std::errc() || p != text.data() + text.size() || value < (deltas ? 0 : 1) ||
                        value > (deltas ? 100 : 22))
                        return usage();
                    (deltas ? o.deltas : o.delta_level) = value;
                } else {
                    return usage();
                }
            }
            if (o.key.empty() || o.version.empty() || o.from.empty() || o.web_root.empty()) return usage();
            return publish(o);
        }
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
