// The tests' CA among the user's trusted roots (in the tests' own Wine prefix) while a test
// program runs; apart from test_ca.cpp because <wincrypt.h> and OpenSSL's headers clash.
#include <windows.h>
// after <windows.h>, which it needs
#include <wincrypt.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kestrane::testing {

namespace {

std::string& trusted_der() {
    static std::string der;
    return der;
}

void forget() {
    const std::string& der = trusted_der();
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    PCCERT_CONTEXT ours =
        CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()));
    if (store != nullptr && ours != nullptr) {
        if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                              CERT_FIND_EXISTING, ours, nullptr)) {
            CertDeleteCertificateFromStore(found);  // frees `found`
        }
    }
    if (ours != nullptr) CertFreeCertificateContext(ours);
    if (store != nullptr) CertCloseStore(store, 0);
}

}  // namespace

void trust_while_running(const std::string& der) {
    trusted_der() = der;
    if (!CertAddEncodedCertificateToSystemStoreA("ROOT", reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()))) {
        throw std::runtime_error("cannot add the test CA to the trusted roots");
    }
    std::atexit(forget);
}

}  // namespace kestrane::testing
