#pragma once

// The operating system's credential store through qtkeychain: Secret Service on Linux, Keychain
// on macOS, Credential Manager on Windows. Each call blocks its (GUI) thread until the store has
// answered; a QCoreApplication must exist.

#include <memory>

#include "auth/credential_store.h"

namespace kestrane {

// The store the window keeps the player's sign-in in: qtkeychain where the build has it
// (Secret Service, Keychain); otherwise Windows' Credential Manager through the platform layer.
std::shared_ptr<CredentialStore> system_credential_store();

class KeychainCredentialStore final : public CredentialStore {
  public:
    std::optional<std::string> read(const std::string& service, const std::string& user) override;
    void write(const std::string& service, const std::string& user,
               const std::string& secret) override;
    void remove(const std::string& service, const std::string& user) override;
};

}  // namespace kestrane
