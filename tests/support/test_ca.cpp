/*
 * Builds a throwaway certificate authority in memory with OpenSSL and issues server certificates
 * signed by its key. Root and server certificates come from one builder, which differs only in the
 * signer and the extensions it adds. A test may hold a CA of its own or share the process-wide
 * one, whose first use also writes it to disk and points SSL_CERT_FILE at it. That first use has
 * to come before the code under test loads its default roots, or those roots will lack this CA.
 */
#include "support/test_ca.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/folders.h"
#include "platform/system.h"
#ifdef _WIN32
#include "windows/system_roots.h"
#endif

namespace kestrane::testing {

namespace {

// Tells this process's certificates and files apart from those of the tests running beside it.
long process_number() {
    static const long number = static_cast<long>(std::random_device{}() % 1000000);
    return number;
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets value refer to the certificates: "hash" is computed from the subject's key,
    // and "keyid" is copied from the issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad certificate extension");
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate; issuer_key must then be the private half of
// subject_key.
X509Ptr make_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                         EVP_PKEY* issuer_key, bool is_ca) {
    static long serial = 1;
    X509Ptr cert(X509_new());
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // Each process gets a block of 1000 serials: with process number 42, the first certificate has
    // 2 + 42000 = 42002. Clients may reject two different certificates that share issuer and
    // serial. The largest block starts at 999999000, which still fits a 32-bit long.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial + process_number() * 1000L);
    // Starting an hour in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    // A self-signed certificate copies its own subject name here, so that name must already be
    // filled in.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // Needs the public key set above. On a CA it is also the identifier that the "keyid:always" of
    // its server certificates copies.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host against these names rather than the CN, so both ways of
        // addressing the loopback server are listed.
        add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers every field and extension set before it.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
        throw std::runtime_error("certificate signing failed");
    }
    return cert;
}

}  // namespace

TestCa::TestCa(const std::string& name) : key_(make_key()) {
    // Assigned in the body because certificate_ is declared before key_ and would otherwise be
    // initialized while key_ does not exist yet.
    certificate_ = make_certificate(key_.get(), name, nullptr, key_.get(), true);
}

TestCa::Issued TestCa::issue_server_certificate() const {
    Issued issued{nullptr, make_key()};
    issued.certificate =
        make_certificate(issued.key.get(), "localhost", certificate_.get(), key_.get(), false);
    return issued;
}

void TestCa::write_pem(const std::filesystem::path& path) const {
    std::ofstream file(path, std::ios::binary);
    file << pem();
    // Flushing brings a failed buffered write to light here, not unnoticed in the destructor.
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string TestCa::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate_.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory and has no terminating zero, so it is copied by length
    // before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

const TestCa& TestCa::trusted() {
    static const TestCa ca;
    // A static initializer runs once, and concurrent callers wait for it, so nobody gets the CA
    // before the variable is set. If it throws, the next call tries again.
    static const bool installed = [] {
        // Removed with its folder when the process ends.
        static const platform::TempFolder folder =
            platform::TempFolder::create(platform::temp_dir(), "kestrane-test-ca-");
        const std::filesystem::path path = folder.path() / "ca.pem";
        ca.write_pem(path);
        platform::set_environment("SSL_CERT_FILE", path.string().c_str());
#ifdef _WIN32
        // libtorrent checks HTTPS trackers on Windows against the system's roots alone.
        std::string der(static_cast<std::size_t>(i2d_X509(ca.certificate_.get(), nullptr)), '\0');
        // i2d_X509 moves the pointer it is given past the written bytes, hence a separate
        // variable; the earlier call with nullptr only measured the length.
        auto* out = reinterpret_cast<unsigned char*>(der.data());
        i2d_X509(ca.certificate_.get(), &out);
        trust_while_running(der);
#endif
        return true;
    }();
    (void)installed;
    return ca;
}

}  // namespace kestrane::testing
