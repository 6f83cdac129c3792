#include "auth/system_credential_store.h"
#include "gui/keychain_store.h"

namespace kestrane {

std::shared_ptr<CredentialStore> system_credential_store() {
#if KESTRANE_QTKEYCHAIN
    return std::make_shared<KeychainCredentialStore>();
#else
    // Windows: the platform layer speaks to Credential Manager itself.
    return std::make_shared<SystemCredentialStore>();
#endif
}

}  // namespace kestrane
