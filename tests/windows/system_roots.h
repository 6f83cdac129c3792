// The current user's trusted roots in the tests' own Wine prefix. libtorrent checks HTTPS
// trackers on Windows against the system's roots alone (not SSL_CERT_FILE). Apart from
// support/test_ca.cpp because <wincrypt.h> and OpenSSL's headers clash.
#pragma once

#include <string>

namespace kestrane::testing {

// The certificate is DER. Adding one already there succeeds.
bool add_trusted_root(const std::string& der);
// Removing one that is not there succeeds.
bool remove_trusted_root(const std::string& der);
// Joins the roots until the process exits; throws if it cannot.
void trust_while_running(const std::string& der);

}  // namespace kestrane::testing
