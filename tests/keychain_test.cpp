// Against the real Secret Service: ./test.sh runs the suite inside a private D-Bus session with
// its own unlocked gnome-keyring.
#include "gui/keychain_store.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "support/temp_dir.h"

namespace kestrane {
namespace {

class KeychainTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "keychain_test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) app_ = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }

    const std::string service = "KestraneLauncherTest-" + testing::random_suffix();
    KeychainCredentialStore store;

  private:
    static inline QCoreApplication* app_ = nullptr;
};

TEST_F(KeychainTest, ReadWriteOverwriteAndDelete) {
    EXPECT_EQ(store.read(service, "default"), std::nullopt);
    store.write(service, "default", "refresh-1");
    store.write(service, "ann@example.test", "caf\xc3\xa9 \xe2\x9c\x93 token");
    EXPECT_EQ(store.read(service, "default"), "refresh-1");
    EXPECT_EQ(store.read(service, "ann@example.test"), "caf\xc3\xa9 \xe2\x9c\x93 token");
    store.write(service, "default", "refresh-2");
    EXPECT_EQ(store.read(service, "default"), "refresh-2");

    store.remove(service, "default");
    EXPECT_EQ(store.read(service, "default"), std::nullopt);
    EXPECT_EQ(store.read(service, "ann@example.test"), "caf\xc3\xa9 \xe2\x9c\x93 token");
    store.remove(service, "ann@example.test");
}

TEST_F(KeychainTest, DeletingAMissingEntryIsNotFoundOrNothing) {
    // The Secret Service backend reports success here; stores that report not-found must use
    // the not-found kind so that sign-out can ignore it.
    try {
        store.remove(service, "never-written");
    } catch (const CredentialNotFound&) {
    }
    EXPECT_EQ(store.read(service, "never-written"), std::nullopt);
}

}  // namespace
}  // namespace kestrane
