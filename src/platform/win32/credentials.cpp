// wide.h brings <windows.h>, which <wincred.h> needs first.
#include "wide.h"

#include <wincred.h>

#include <optional>
#include <vector>

#include "platform/credentials.h"

namespace kestrane::platform {

namespace {

// Turns a system error code into a result. A missing entry gets a status of its own and no
// message, so that callers can tell it from a store that failed.
CredentialResult failure(DWORD error) {
    CredentialResult result;
    if (error == ERROR_NOT_FOUND) {
        result.status = CredentialResult::Status::not_found;
        return result;
    }
    result.status = CredentialResult::Status::failed;
    result.error = std::system_category().message(static_cast<int>(error));
    return result;
}

CredentialResult failure(const std::string& why) {
    CredentialResult result;
    // The status stays as CredentialResult initialises it, so that default must not read as
    // success.
    result.error = why;
    return result;
}

constexpr const char* kInvalidName = "The entry's name is not valid text";

// The name as the wide API wants it; nothing when it is not valid UTF-8.
std::optional<std::wstring> wide(std::string_view text) {
    try {
        return utf8_to_utf16(text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

}  // namespace

CredentialResult read_credential(std::string_view service, std::string_view user) {
    const std::optional<std::wstring> target = wide(credential_target(service, user));
    if (!target) return failure(kInvalidName);
    PCREDENTIALW found = nullptr;
    // The system allocates the entry only on success, so this path has nothing to free.
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &found)) return failure(GetLastError());
    CredentialResult result;
    result.status = CredentialResult::Status::ok;
    // The blob is counted, not terminated: the length must go along, and zero bytes inside the
    // secret survive.
    result.secret.assign(reinterpret_cast<const char*>(found->CredentialBlob),
                         found->CredentialBlobSize);
    // The order matters: copy, wipe, then free, since the block may not be touched after CredFree.
    // SecureZeroMemory is used because the compiler may not drop it as a dead store.
    SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
    CredFree(found);
    return result;
}

CredentialResult write_credential(std::string_view service, std::string_view user,
                                  std::string_view secret) {
    if (secret.size() > kMaxCredentialBytes) {
        return failure("The secret is larger than the credential store takes");
    }
    // Not const, because CREDENTIALW holds mutable pointers into these strings. They must live
    // until CredWriteW has returned.
    std::optional<std::wstring> target = wide(credential_target(service, user));
    std::optional<std::wstring> name = wide(user);
    if (!target || !name) return failure(kInvalidName);
    std::vector<BYTE> blob(secret.begin(), secret.end());
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target->data();
    credential.UserName = name->data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
    // This machine only: a sign-in is not carried to the user's other machines.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // An entry with the same target name and type is overwritten, so storing a new secret needs no
    // removal first.
    const BOOL written = CredWriteW(&credential, 0);
    // Read before the wipe, so that no later call can replace the code. It counts only when the
    // write failed.
    const DWORD error = GetLastError();
    SecureZeroMemory(blob.data(), blob.size());
    if (!written) return failure(error);
    CredentialResult result;
    result.status = CredentialResult::Status::ok;
    return result;
}

CredentialResult remove_credential(std::string_view service, std::string_view user) {
    const std::optional<std::wstring> target = wide(credential_target(service, user));
    if (!target) return failure(kInvalidName);
    // Removing an entry that does not exist comes back as not_found through failure(), not as ok.
    if (!CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) return failure(GetLastError());
    CredentialResult result;
    result.status = CredentialResult::Status::ok;
    return result;
}

}  // namespace kestrane::platform
