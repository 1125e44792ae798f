// Linux only.
#include "support/test_certificates_linux.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "net/url.hpp"

namespace kolbrin::test_support {
namespace {

// Makes keys and X.509 certificates with OpenSSL and bind-mounts files that let the test's own
// authority and host names take effect. Certificates travel as PEM text: an authority parses its
// own again whenever it signs, and make() builds roots, subordinates and server certificates
// alike. The mounting classes act only as process 1: they write a merged copy into the temporary
// folder, mount it over the system's file, and undo both in their destructors. A failed mount does
// not throw, it leaves made() false.
struct Freer {
    void operator()(EVP_PKEY* p) const { ::EVP_PKEY_free(p); }
    void operator()(X509* p) const { ::X509_free(p); }
    void operator()(BIO* p) const { ::BIO_free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Freer>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Copies the text out, because the buffer belongs to the BIO and goes when the caller's BIO is
// freed.
std::string pem_of(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
    Owned<BIO> bio(::BIO_new(::BIO_s_mem()));
    require(::PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key");
    return pem_of(bio.get());
}

std::string certificate_pem(X509* certificate) {
    Owned<BIO> bio(::BIO_new(::BIO_s_mem()));
    require(::PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate");
    return pem_of(bio.get());
}

Owned<EVP_PKEY> read_key(const std::string& pem) {
    Owned<BIO> bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Owned<EVP_PKEY>(::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Owned<X509> read_certificate(const std::string& pem) {
    Owned<BIO> bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Owned<X509>(::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    // The context is where "hash" finds the subject's key and "keyid" the issuer's certificate.
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    // X509_add_ext stores a duplicate, so this extension is still ours to free.
    X509_EXTENSION* extension = ::X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "extension");
    ::X509_add_ext(certificate, extension, -1);
    ::X509_EXTENSION_free(extension);
}

// Serials start at the clock's seconds times 1000, so runs begun in different seconds start at
// least 1000 apart: at second 5000 the first is 5000001.
long next_serial() {
    static long serial = ::time(nullptr) * 1000;
    return ++serial;
}

// A certificate for `subject`'s key, by `issuer` (itself where null); an authority's `path_length`
// where it is not negative.
KeyAndCertificate make(const std::string& common_name, const std::vector<std::string>& names, bool authority,
                       Validity validity, EVP_PKEY* issuer_key, X509* issuer, const Making& making = {},
                       int path_length = -1) {
    Owned<EVP_PKEY> key(making.small_key ? ::EVP_RSA_gen(1024) : ::EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    // The version field counts from zero: 2 means X.509 v3, which extensions need.
    Owned<X509> certificate(::X509_new());
    ::X509_set_version(certificate.get(), 2);
    ::ASN1_INTEGER_set(::X509_get_serialNumber(certificate.get()), next_serial());
    ::X509_gmtime_adj(::X509_getm_notBefore(certificate.get()), validity.not_before);
    ::X509_gmtime_adj(::X509_getm_notAfter(certificate.get()), validity.not_after);
    ::X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = ::X509_get_subject_name(certificate.get());
    ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // A self-signed certificate takes its issuer name from its own subject, so the subject must be
    // filled in before this.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    ::X509_set_issuer_name(certificate.get(), ::X509_get_subject_name(signer));
    if (authority) {
        // A path length of 0 gives "critical,CA:TRUE,pathlen:0"; -1 leaves the limit out.
        add_extension(certificate.get(), signer, NID_basic_constraints,
                      "critical,CA:TRUE" +
                          (path_length >= 0 ? ",pathlen:" + std::to_string(path_length) : ""));
        add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(certificate.get(), signer, NID_ext_key_usage, making.purpose);
        std::string alternatives;
        for (const std::string& n : names) {
            if (!alternatives.empty()) alternatives += ",";
            alternatives += (net::is_ipv4_address(n) || net::is_ipv6_address(n) ? "IP:" : "DNS:") + n;
        }
        add_extension(certificate.get(), signer, NID_subject_alt_name, alternatives);
    }
    add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    // The key identifier is copied from the issuer's subject key identifier, which the line above
    // gives each certificate made here.
    if (issuer != nullptr)
        add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers everything set before it. X509_sign returns
    // the signature's length, or 0 on failure.
    require(::X509_sign(certificate.get(), issuer_key != nullptr ? issuer_key : key.get(),
                        making.sha1 ? ::EVP_sha1() : ::EVP_sha256()) > 0,
            "signature");
    return {key_pem(key.get()), certificate_pem(certificate.get())};
}

} // namespace

TestAuthority::TestAuthority(int path_length)
    : own_(make("Kolbrin Test CA", {}, true, {-3600, 86400 * 30}, nullptr, nullptr, {}, path_length)) {}

// The first name also becomes the common name, so an empty list throws from at(0).
KeyAndCertificate TestAuthority::issue(const std::vector<std::string>& names, Validity validity,
                                       const Making& making) const {
    const auto key = read_key(own_.key);
    const auto certificate = read_certificate(own_.certificate);
    KeyAndCertificate pair = make(names.at(0), names, false, validity, key.get(), certificate.get(), making);
    // The server's own certificate stays first, then its issuer's and upwards; under a root chain_
    // is empty and nothing is added.
    pair.certificate += chain_;
    return pair;
}

TestAuthority TestAuthority::subordinate() const {
    const auto key = read_key(own_.key);
    const auto certificate = read_certificate(own_.certificate);
    KeyAndCertificate below =
        make("Kolbrin Test Sub CA", {}, true, {-3600, 86400 * 30}, key.get(), certificate.get());
    // Nearest first and without the root: for A below the root and B below A, B's chain is B then
    // A.
    const std::string chain = below.certificate + chain_;
    return TestAuthority(std::move(below), chain);
}

// With no issuer, make() signs with the new key itself, and the result is still marked CA:FALSE.
KeyAndCertificate TestAuthority::self_signed(const std::vector<std::string>& names) {
    return make(names.at(0), names, false, {}, nullptr, nullptr);
}

TrustedAuthority::TrustedAuthority(const TestAuthority& authority) {
    if (::getpid() != 1) return;
    // A name of its own: tests running side by side are each process 1 of their namespace, and
    // share the temporary folder.
    copy_ = std::filesystem::temp_directory_path() /
            ("kolbrin-test-ca-bundle-" + std::to_string(std::random_device()()) + ".crt");
    std::ostringstream bundle;
    bundle << std::ifstream(system_ca_bundle, std::ios::binary).rdbuf();
    // The newline keeps the added BEGIN line on a line of its own. The temporary stream closes at
    // the end of this statement, so the copy is complete before it is mounted.
    std::ofstream(copy_, std::ios::binary | std::ios::trunc) << bundle.str() << "\n"
                                                             << authority.own().certificate;
    made_ = ::mount(copy_.c_str(), system_ca_bundle, nullptr, MS_BIND, nullptr) == 0;
}

TrustedAuthority::~TrustedAuthority() {
    // MNT_DETACH lets the unmount succeed even while a process has the bundle open.
    if (made_) ::umount2(system_ca_bundle, MNT_DETACH);
    std::error_code ignored;
    // The path is empty where the constructor returned early; a copy whose mount failed is still
    // removed.
    if (!copy_.empty()) std::filesystem::remove(copy_, ignored);
}

LoopbackNames::LoopbackNames(const std::vector<std::string>& names) {
    if (::getpid() != 1) return;
    copy_ = std::filesystem::temp_directory_path() /
            ("kolbrin-test-hosts-" + std::to_string(std::random_device()()));
    std::ostringstream hosts;
    hosts << std::ifstream("/etc/hosts", std::ios::binary).rdbuf();
    std::ofstream out(copy_, std::ios::binary | std::ios::trunc);
    out << hosts.str() << "\n";
    for (const std::string& name : names)
        out << "127.0.0.1 " << name << "\n";
    // Flushes the names to the file before it takes the place of /etc/hosts.
    out.close();
    made_ = ::mount(copy_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

LoopbackNames::~LoopbackNames() {
    if (made_) ::umount2("/etc/hosts", MNT_DETACH);
    std::error_code ignored;
    if (!copy_.empty()) std::filesystem::remove(copy_, ignored);
}

// The authority is declared before trusted_, so it exists when trusted_ copies its certificate
// into the bundle.
TlsScene::TlsScene(const std::string& name)
    : root(std::filesystem::temp_directory_path() / ("kolbrin-" + name + "-" + std::to_string(::getpid()))),
      trusted_(authority) {
    // Clears what an earlier process with the same name and pid left behind; the folder itself is
    // not created here.
    std::filesystem::remove_all(root);
}

// The folder goes first; trusted_ is destroyed after this body and then takes its mount away.
TlsScene::~TlsScene() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

} // namespace kolbrin::test_support
