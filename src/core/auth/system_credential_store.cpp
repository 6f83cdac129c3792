/*
 * Turns the platform layer's credential results into the return values and exceptions of
 * CredentialStore. Each method makes one platform call and then sorts its status: a missing entry
 * is an ordinary answer for read but an error of its own for remove, and any other status except
 * ok ends in throw_failure.
 */
#include "auth/system_credential_store.h"

#include "platform/credentials.h"

namespace kestrane {

namespace {

using Status = platform::CredentialResult::Status;

void throw_failure(const platform::CredentialResult& result) {
    throw CredentialStoreError("The system's credential store refused: " + result.error);
}

}  // namespace

std::optional<std::string> SystemCredentialStore::read(const std::string& service,
                                                       const std::string& user) {
    platform::CredentialResult result = platform::read_credential(service, user);
    // Must come before the general check, which would otherwise report a missing entry as a
    // refusal by the store.
    if (result.status == Status::not_found) return std::nullopt;
    if (result.status != Status::ok) throw_failure(result);
    return std::move(result.secret);
}

void SystemCredentialStore::write(const std::string& service, const std::string& user,
                                  const std::string& secret) {
    const platform::CredentialResult result = platform::write_credential(service, user, secret);
    if (result.status != Status::ok) throw_failure(result);
}

void SystemCredentialStore::remove(const std::string& service, const std::string& user) {
    const platform::CredentialResult result = platform::remove_credential(service, user);
    if (result.status == Status::not_found) {
        throw CredentialNotFound("No entry for " + user + " in the system's credential store");
    }
    if (result.status != Status::ok) throw_failure(result);
}

}  // namespace kestrane
