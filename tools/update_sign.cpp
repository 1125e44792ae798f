// update-sign: the publisher's tool for signed update archives (Linux, OpenSSL).
//
//   update-sign keygen KEY.pem
//       writes a new private key (mode 0600) and prints the public key setting
//   update-sign sign --key KEY.pem --version V update.zip
//       writes the signature for version text V into the archive's comment, in place
//   update-sign verify --public-key K --version V update.zip
//       checks an archive as the updater does, with the public key(s) K
#include <cerrno>
#include <cstdio>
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
#include "signature/update_signature.hpp"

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

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Error{"cannot write " + path};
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

int sign(const std::string& key_path, const std::string& version, const std::string& archive_path) {
    Key key = load_private_key(key_path);
    std::string archive = read_file(archive_path);
    SignedMessage m;
    try {
        m = signed_message(version, {archive.data(), archive.size()});
    } catch (const Failure&) {
        throw Error{archive_path + " has no ZIP end record"};
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t der_length = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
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
    write_file(archive_path, archive);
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
                         "       update-sign verify --public-key K --version V update.zip\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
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
