#pragma once

// The credential store the system offers programs directly: Windows' Credential Manager, with
// one entry per service and user as the keychain has them elsewhere. Calls answer at once, on
// any thread.

#include "auth/credential_store.h"

namespace kestrane {

class SystemCredentialStore final : public CredentialStore {
  public:
    std::optional<std::string> read(const std::string& service, const std::string& user) override;
    void write(const std::string& service, const std::string& user,
               const std::string& secret) override;
    void remove(const std::string& service, const std::string& user) override;
};

}  // namespace kestrane
