#pragma once

// The identity service's own emulator (scripts/identity_emulator.sh, firebase-tools from npm)
// on loopback, behind an HTTPS front with the test CA, since the launcher speaks TLS to the
// identity service. It stops when destroyed, and by itself after five minutes at the latest.

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "auth/identity_client.h"
#include "support/https_fixture.h"
#include "support/temp_dir.h"

namespace kestrane::testing {

class IdentityEmulator {
  public:
    // Starts it and waits until it answers; throws with the reason when it cannot.
    IdentityEmulator();
    ~IdentityEmulator();
    IdentityEmulator(const IdentityEmulator&) = delete;
    IdentityEmulator& operator=(const IdentityEmulator&) = delete;

    // The launcher's view: the three calls through the HTTPS front.
    IdentitySettings settings() const;
    // The emulator's own administration (disable, delete an account), straight over loopback.
    nlohmann::json admin(const std::string& action, const nlohmann::json& body) const;
    // An account made through the front; returns its local id.
    std::string create_account(const std::string& email, const std::string& password) const;

    HttpsServer front;

  private:
    TempDir state_;
    int port_ = 0;
    pid_t group_ = 0;
};

}  // namespace kestrane::testing
