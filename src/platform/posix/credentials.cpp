/*
 * Answers every read, write and removal with the same failed result: unavailable() sets only the
 * error text, so status keeps its default of failed and the arguments are ignored.
 */
#include "platform/credentials.h"

namespace kestrane::platform {

namespace {

CredentialResult unavailable() {
    CredentialResult result;
    result.error = "This system's credential store is reached through the window's keychain";
    return result;
}

}  // namespace

CredentialResult read_credential(std::string_view, std::string_view) {
    return unavailable();
}

CredentialResult write_credential(std::string_view, std::string_view, std::string_view) {
    return unavailable();
}

CredentialResult remove_credential(std::string_view, std::string_view) {
    return unavailable();
}

}  // namespace kestrane::platform
