#pragma once

// The operating system's credential store through qtkeychain: Secret Service on Linux, Keychain
// on macOS, Credential Manager on Windows. Each call blocks its (GUI) thread until the store has
// answered; a QCoreApplication must exist.

#include "auth/credential_store.h"

namespace kestrane {

class KeychainCredentialStore final : public CredentialStore {
  public:
    std::optional<std::string> read(const std::string& service, const std::string& user) override;
    void write(const std::string& service, const std::string& user,
               const std::string& secret) override;
    void remove(const std::string& service, const std::string& user) override;
};

}  // namespace kestrane
