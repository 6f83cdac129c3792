// The identity client against the identity service's own emulator (firebase-tools, offline,
// behind an HTTPS front): the refusals the service really sends, told in the player's words,
// and a stored sign-in that survives an outage and goes only when the service refuses it.
// The loopback stub (identity_test) keeps what the emulator cannot do: time-outs, malformed
// answers, server errors.
#include <gtest/gtest.h>

#include "auth/identity_client.h"
#include "support/identity_emulator.h"
#include "support/memory_store.h"
#include "support/temp_dir.h"

namespace kestrane {
namespace {

using testing::IdentityEmulator;
using testing::MemoryCredentialStore;

// Turns a thrown AuthError into its text so that refusals can be compared as strings. Other
// exception types pass through and fail the test. A call that goes through yields "(no refusal)",
// which matches no message in the table below, so an unexpected success shows up as a mismatch.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const AuthError& error) {
        return error.what();
    }
    return "(no refusal)";
}

TEST(IdentityAgainstTheEmulator, RefusalsReachThePlayerInItsWords) {
    IdentityEmulator emulator;
    MemoryCredentialStore store;
    IdentityClient client(emulator.settings(), store);

    // The "e-mail taken" and "wrong password" cases below depend on this account already existing.
    const AuthSession created = client.signup_email_password("pilot@kestrane.test", "secret12");
    EXPECT_FALSE(created.id_token.empty());
    EXPECT_FALSE(created.refresh_token.empty());
    EXPECT_TRUE(created.user_id.has_value());
    EXPECT_TRUE(created.is_valid());
    // One sign-up leaves the same refresh token under two names, the e-mail address and "default".
    EXPECT_EQ(store.secret("pilot@kestrane.test"), created.refresh_token);
    EXPECT_EQ(store.secret("default"), created.refresh_token);
    const AuthSession renewed = client.refresh_id_token(created.refresh_token);
    EXPECT_EQ(renewed.user_id, created.user_id);

    emulator.create_account("benched@kestrane.test", "secret12");
    // The update call names an account by localId, so the id is looked up from the e-mail first.
    // The account has to exist and be disabled before the table runs, or its sign-in would
    // succeed.
    emulator.admin("update",
                   {{"localId", emulator.admin("lookup", {{"email", {"benched@kestrane.test"}}})
                                    .at("users")
                                    .at(0)
                                    .at("localId")},
                    {"disableUser", true}});
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // Builds the whole sentence around a detail: "the password is too weak" becomes
    // "Authentication request failed: the password is too weak (status 400)." Each case in the
    // table expects status 400.
    const auto failed = [](const std::string& detail) {
        return "Authentication request failed: " + detail + " (status 400).";
    };
    const Case cases[] = {
        {"e-mail taken", [&] { client.signup_email_password("pilot@kestrane.test", "another1"); },
         failed("that email is already registered")},
        {"weak password", [&] { client.signup_email_password("new@kestrane.test", "123"); },
         failed("the password is too weak")},
        {"not an e-mail", [&] { client.signup_email_password("not-an-email", "secret12"); },
         failed("the email address is invalid")},
        {"wrong password", [&] { client.login_email_password("pilot@kestrane.test", "wrong12"); },
         failed("invalid email or password")},
        {"unknown account",
         [&] { client.login_email_password("nobody@kestrane.test", "secret12"); },
         failed("no account exists for that email")},
        {"disabled account",
         [&] { client.login_email_password("benched@kestrane.test", "secret12"); },
         failed("that account is disabled")},
        {"refresh token never issued", [&] { client.refresh_id_token("made-up-token"); },
         failed("the sign-in has expired; sign in again")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = refusal(c.call);
        EXPECT_EQ(message, c.message);
        // The exact comparison above already fixes the text. This search names the leaked value in
        // the test output should a message ever start to quote its input.
        for (const char* secret : {"secret12", "wrong12", "demo-key", "@kestrane.test"}) {
            EXPECT_EQ(message.find(secret), std::string::npos) << secret;
        }
    }
}

TEST(IdentityAgainstTheEmulator, AStoredSignInOutlivesAnOutageAndGoesWhenRefused) {
    IdentityEmulator emulator;
    MemoryCredentialStore store;
    IdentityClient client(emulator.settings(), store);

    // A disabled account's stored token is refused for good: the entries go.
    const AuthSession benched = client.signup_email_password("benched@kestrane.test", "secret12");
    // Loading must work while the account is still enabled. Otherwise the empty result after the
    // update could come from a missing entry and would prove nothing about the refusal.
    ASSERT_TRUE(client.try_load_session("benched@kestrane.test").has_value());
    emulator.admin("update", {{"localId", *benched.user_id}, {"disableUser", true}});
    EXPECT_FALSE(client.try_load_session("benched@kestrane.test").has_value());
    EXPECT_FALSE(store.secret("benched@kestrane.test").has_value());
    // The "default" entry was written by this same sign-up and goes together with the one under
    // the e-mail address.
    EXPECT_FALSE(store.secret("default").has_value());

    // A deleted account's token too.
    const AuthSession gone = client.signup_email_password("gone@kestrane.test", "secret12");
    // The refresh token stays in the store while its account disappears on the service side, so
    // the next load is what finds out and clears the entry.
    emulator.admin("delete", {{"localId", *gone.user_id}});
    EXPECT_FALSE(client.try_load_session("gone@kestrane.test").has_value());
    EXPECT_FALSE(store.secret("gone@kestrane.test").has_value());

    // Offline, the entries stay for the next start.
    client.signup_email_password("pilot@kestrane.test", "secret12");
    // Copied before the outage, so that both entries can be compared with the token as it was, not
    // merely checked for presence.
    const auto kept = store.secret("pilot@kestrane.test");
    // With the front stopped the client gets no answer at all. Loading then returns no session, as
    // it does after a refusal, and the store is what tells the two apart.
    emulator.front.stop();
    EXPECT_FALSE(client.try_load_session("pilot@kestrane.test").has_value());
    EXPECT_EQ(store.secret("pilot@kestrane.test"), kept);
    EXPECT_EQ(store.secret("default"), kept);
}

}  // namespace
}  // namespace kestrane
