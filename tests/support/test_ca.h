#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kestrane::testing {

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A certificate authority made at test time, and server certificates it issues for
// localhost and 127.0.0.1.
class TestCa {
  public:
    explicit TestCa(const std::string& name = "Kestrane Test CA");

    struct Issued {
        X509Ptr certificate;
        KeyPtr key;
    };
    Issued issue_server_certificate() const;

    // Writes the CA certificate as PEM.
    void write_pem(const std::filesystem::path& path) const;
    std::string pem() const;

    // The process-wide CA that SSL_CERT_FILE points at (set on first use).
    static const TestCa& trusted();

  private:
    X509Ptr certificate_;
    KeyPtr key_;
};

}  // namespace kestrane::testing
