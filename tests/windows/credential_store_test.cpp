#include <gtest/gtest.h>

#include <random>

#include "auth/system_credential_store.h"

namespace kestrane {
namespace {

// The launcher's stored sign-in under Windows' Credential Manager: the store interface's
// promises (nothing is not an error, a missing entry cannot be removed, a write replaces).
TEST(SystemCredentialStore, KeepsTheLaunchersEntries) {
    SystemCredentialStore store;
    const std::string service = "Kestrane Test " + std::to_string(std::random_device{}());
    EXPECT_EQ(store.read(service, "player"), std::nullopt);
    EXPECT_THROW(store.remove(service, "player"), CredentialNotFound);
    store.write(service, "player", "refresh-token-1");
    store.write(service, "player", "refresh-token-\xc3\xa9");
    EXPECT_EQ(store.read(service, "player"), "refresh-token-\xc3\xa9");
    EXPECT_THROW(store.write(service, "huge", std::string(8192, 'x')), CredentialStoreError);
    store.remove(service, "player");
    EXPECT_EQ(store.read(service, "player"), std::nullopt);
}

}  // namespace
}  // namespace kestrane
