#pragma once

// The operating system's credential store, reduced to the three operations the launcher uses.
// The real one lives with the GUI (qtkeychain); tests use an in-memory one.

#include <optional>
#include <stdexcept>
#include <string>

namespace kestrane {

class CredentialStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Deleting an entry that does not exist.
class CredentialNotFound : public CredentialStoreError {
  public:
    using CredentialStoreError::CredentialStoreError;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The secret, or nothing when there is no entry. Throws CredentialStoreError on failure.
    virtual std::optional<std::string> read(const std::string& service,
                                            const std::string& user) = 0;
    // Writes or overwrites. Throws CredentialStoreError on failure.
    virtual void write(const std::string& service, const std::string& user,
                       const std::string& secret) = 0;
    // Throws CredentialNotFound when there is no entry, CredentialStoreError on other failures.
    virtual void remove(const std::string& service, const std::string& user) = 0;
};

}  // namespace kestrane
