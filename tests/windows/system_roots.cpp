/*
 * Puts a DER certificate into the "ROOT" system store and takes it out again by exact match, on
 * request or for the life of the process. For the latter, trust_while_running keeps its own copy,
 * which the exit handler passes to remove_trusted_root.
 */
#include "windows/system_roots.h"

#include <windows.h>
// after <windows.h>, which it needs
#include <wincrypt.h>

#include <cstdlib>
#include <stdexcept>

namespace kestrane::testing {

namespace {

const BYTE* bytes(const std::string& der) {
    return reinterpret_cast<const BYTE*>(der.data());
}

std::string& trusted_der() {
    static std::string der;
    return der;
}

}  // namespace

bool add_trusted_root(const std::string& der) {
    return CertAddEncodedCertificateToSystemStoreA("ROOT", bytes(der),
                                                   static_cast<DWORD>(der.size())) != FALSE;
}

bool remove_trusted_root(const std::string& der) {
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    PCCERT_CONTEXT ours =
        CertCreateCertificateContext(X509_ASN_ENCODING, bytes(der), static_cast<DWORD>(der.size()));
    // Finding no match below still leaves this true; false means the store or the context could
    // not be opened.
    const bool ok = store != nullptr && ours != nullptr;
    if (ok) {
        if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                              CERT_FIND_EXISTING, ours, nullptr)) {
            CertDeleteCertificateFromStore(found);  // frees `found`
        }
    }
    if (ours != nullptr) CertFreeCertificateContext(ours);
    if (store != nullptr) CertCloseStore(store, 0);
    return ok;
}

void trust_while_running(const std::string& der) {
    // Filled before std::atexit: exit work runs in reverse order, so the handler runs before this
    // string is destroyed.
    trusted_der() = der;
    if (!add_trusted_root(der)) {
        throw std::runtime_error("cannot add the test CA to the trusted roots");
    }
    std::atexit([] { remove_trusted_root(trusted_der()); });
}

}  // namespace kestrane::testing
