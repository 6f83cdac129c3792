// Adds a PEM certificate to the current user's trusted roots of the Wine prefix, or removes it
// again: what a studio does on Windows for a distribution with a CA of its own.
//   kestrane-trust-ca add|remove CA.pem
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "windows/system_roots.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    if (mode != "add" && mode != "remove") return 2;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(argv[2], "rb"), &std::fclose);
    X509* certificate = file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr;
    if (certificate == nullptr) {
        std::fprintf(stderr, "trust-ca: no certificate in %s\n", argv[2]);
        return 1;
    }
    std::string der(static_cast<std::size_t>(i2d_X509(certificate, nullptr)), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(certificate, &out);
    X509_free(certificate);
    if (mode == "add" ? kestrane::testing::add_trusted_root(der)
                      : kestrane::testing::remove_trusted_root(der)) {
        return 0;
    }
    std::fprintf(stderr, "trust-ca: cannot %s the certificate\n", mode.c_str());
    return 1;
}
