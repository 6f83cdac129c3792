// Adds a PEM certificate to the current user's trusted roots of the Wine prefix, or removes it
// again: what a studio does on Windows for a distribution with a CA of its own. libtorrent
// checks HTTPS trackers on Windows against the system's roots only (not SSL_CERT_FILE).
//   kestrane-trust-ca add|remove CA.pem
#include <windows.h>
// after <windows.h>, which it needs
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    std::stringstream pem;
    pem << std::ifstream(argv[2], std::ios::binary).rdbuf();
    const std::string text = pem.str();
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
        std::fprintf(stderr, "trust-ca: no certificate in %s\n", argv[2]);
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                         nullptr);
    if (mode == "add") {
        if (!CertAddEncodedCertificateToSystemStoreA("ROOT", der.data(), size)) {
            std::fprintf(stderr, "trust-ca: cannot add (error %lu)\n", GetLastError());
            return 1;
        }
        return 0;
    }
    if (mode != "remove") return 2;
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    if (store == nullptr || wanted == nullptr) return 1;
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, wanted, nullptr);
    if (found != nullptr) CertDeleteCertificateFromStore(found);  // frees `found`
    CertFreeCertificateContext(wanted);
    CertCloseStore(store, 0);
    return 0;
}
