#pragma once

// The system's own store of secrets, where a system offers one to programs without a window
// toolkit (Windows' Credential Manager). Elsewhere the window's keychain library reaches it.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrane::platform {

struct CredentialResult {
    enum class Status { ok, not_found, failed };
    Status status = Status::failed;
    std::string secret;  // what a read found
    std::string error;   // the system's words when it failed
};

// The name an entry has in the store: "{service}/{user}", one entry per service and user.
std::string credential_target(std::string_view service, std::string_view user);

// The largest secret the store takes, in bytes.
inline constexpr std::size_t kMaxCredentialBytes = 5 * 512;

// A generic credential of this user on this machine (it does not roam to other machines). Where
// the system has no such store for programs (Linux, macOS: the window's keychain library speaks
// to Secret Service or Keychain), every call fails saying so.
CredentialResult read_credential(std::string_view service, std::string_view user);
CredentialResult write_credential(std::string_view service, std::string_view user,
                                  std::string_view secret);
CredentialResult remove_credential(std::string_view service, std::string_view user);

}  // namespace kestrane::platform
