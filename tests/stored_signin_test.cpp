/*
 * Runs the identity client against a loopback fake service and an in-memory credential store, to
 * pin down which stored refresh token is exchanged and when an entry is deleted. A test puts
 * secrets under an e-mail name or "default", sets the fake's answers, calls the client, then looks
 * at the session, the store's call log and what is left in the store. The fake derives its new
 * tokens from the refresh token it was sent, so a session shows which entry produced it.
 */
#include <gtest/gtest.h>

#include "auth/identity_client.h"
#include "support/identity_service.h"
#include "support/memory_store.h"

namespace kestrane {
namespace {

using testing::FakeIdentityService;
using testing::MemoryCredentialStore;

// Google Test builds a new fixture for each test, so the entries, call log and refusals start out
// fresh. The client must stay declared last, because its initializer uses the two members before
// it.
class StoredSignInTest : public ::testing::Test {
  protected:
    // Counts all requests the fake has received, whatever their path, so it equals the number of
    // token exchanges only while a test makes no sign-in call.
    std::size_t exchanges() const { return service.requests.size(); }

    FakeIdentityService service;
    MemoryCredentialStore store;
    IdentityClient client{service.settings(), store};
};

TEST_F(StoredSignInTest, HintEntryIsTriedFirst) {
    store.put("e@example.test", "tok-e");
    store.put("default", "tok-d");
    const auto session = client.try_load_session("e@example.test");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id_token, "id-for-tok-e");
    EXPECT_EQ(session->refresh_token, "next-tok-e");
    EXPECT_EQ(session->email, "e@example.test");
    // Comparing the whole log also proves that "default" was not read once the hint's token had
    // worked.
    EXPECT_EQ(store.calls, (std::vector<std::string>{"read e@example.test"}));
    EXPECT_EQ(store.secret("e@example.test"), "tok-e");  // the entry is left as it was
}

TEST_F(StoredSignInTest, RevokedHintEntryIsDeletedAndDefaultServes) {
    store.put("e@example.test", "revoked");
    store.put("default", "tok-d");
    service.refused.insert("revoked");
    const auto session = client.try_load_session("e@example.test");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id_token, "id-for-tok-d");
    // The token came from "default", yet the session still carries the hint's address.
    EXPECT_EQ(session->email, "e@example.test");
    EXPECT_FALSE(store.secret("e@example.test"));
    EXPECT_EQ(store.secret("default"), "tok-d");
}

TEST_F(StoredSignInTest, WithoutAHintOnlyDefaultIsTriedAndTheEmailStaysAbsent) {
    store.put("e@example.test", "tok-e");
    store.put("default", "tok-d");
    for (const std::optional<std::string>& hint :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        // The entries carry over between the two passes, but the log must not, or the second
        // comparison would also see the first pass's read.
        store.calls.clear();
        const auto session = client.try_load_session(hint);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->email, std::nullopt);  // although the service named one
        EXPECT_EQ(store.calls, (std::vector<std::string>{"read default"}));
    }
}

TEST_F(StoredSignInTest, EmptySecretIsSkippedWithoutExchangeAndKept) {
    store.put("default", "");
    EXPECT_FALSE(client.try_load_session());
    // The fake refuses an empty token as invalid, which would delete the entry. Zero requests show
    // that the client skipped it before reaching the network.
    EXPECT_EQ(exchanges(), 0u);
    EXPECT_EQ(store.secret("default"), "");
}

TEST_F(StoredSignInTest, RefusedTokensAreDeletedOnEveryName) {
    store.put("e@example.test", "bad-e");
    store.put("default", "bad-d");
    service.refused = {"bad-e", "bad-d"};
    EXPECT_FALSE(client.try_load_session("e@example.test"));
    EXPECT_TRUE(store.entries.empty());
}

// Deleting on any failure would sign a player out for good just for starting offline or during
// an outage. Only a token the service refused is deleted.
TEST_F(StoredSignInTest, EntriesSurviveOutagesAndMissingConfiguration) {
    store.put("e@example.test", "tok-e");
    store.put("default", "tok-d");

    service.server_error = true;  // 503
    EXPECT_FALSE(client.try_load_session("e@example.test"));
    // Two requests for two names also show that a 503 is neither retried nor a reason to stop
    // before "default".
    EXPECT_EQ(exchanges(), 2u);  // both names were tried
    EXPECT_EQ(store.secret("e@example.test"), "tok-e");
    EXPECT_EQ(store.secret("default"), "tok-d");

    // The settings are copied and only the token address changes, to a loopback port where no
    // server is expected, so the connection itself fails instead of getting an error status.
    IdentitySettings unreachable = service.settings();
    unreachable.securetoken_url = "https://127.0.0.1:1/v1/token";
    IdentityClient offline(unreachable, store);
    EXPECT_FALSE(offline.try_load_session("e@example.test"));
    IdentityClient unconfigured(service.settings(""), store);
    EXPECT_FALSE(unconfigured.try_load_session("e@example.test"));
    // Checked after three failed loads: a 503, a failed connection and a client without
    // configuration.
    EXPECT_EQ(store.entries.size(), 2u);

    // Once the service answers again, the kept sign-in works.
    service.server_error = false;
    EXPECT_TRUE(client.try_load_session());
    service.refused.insert("x");
    try {
        client.refresh_id_token("x");
        // Reached only if the call returns normally; without it a missing exception would let the
        // test pass.
        ADD_FAILURE();
    } catch (const AuthError& error) {
        EXPECT_TRUE(error.token_rejected());
    }
}

// Only the service's word that the token or its user is no longer valid deletes an entry.
TEST_F(StoredSignInTest, OnlyAnInvalidTokenOrUserDeletesTheEntry) {
    struct Case {
        int status;
        std::string message;
        bool deleted;
    };
    // The status alone does not decide: 400 appears both with and without deletion. The message
    // does, and "USER_NOT_FOUND : no such user" shows that text after the code must not prevent a
    // match, while INVALID_GRANT_TYPE must not pass for an invalid token.
    const std::vector<Case> cases = {
        {400, "INVALID_REFRESH_TOKEN", true},
        {400, "TOKEN_EXPIRED", true},
        {400, "USER_DISABLED", true},
        {400, "USER_NOT_FOUND : no such user", true},
        {408, "", false},
        {429, "TOO_MANY_ATTEMPTS_TRY_LATER", false},
        {400, "API key not valid. Please pass a valid API key.", false},
        {403, "PERMISSION_DENIED", false},
        {400, "INVALID_GRANT_TYPE", false},
        {401, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.message);
        // A case that keeps its entry would otherwise leave it for the next one, so each starts
        // from a single known entry.
        store.entries.clear();
        store.put("default", "tok");
        service.refresh_answers["tok"] = {c.status, c.message};
        EXPECT_FALSE(client.try_load_session());
        EXPECT_EQ(store.secret("default").has_value(), !c.deleted);
    }
}

TEST_F(StoredSignInTest, StoreFailuresReachTheCaller) {
    store.put("default", "tok");
    store.fail_with = "Secret Service is locked";
    EXPECT_THROW(client.try_load_session(), CredentialStoreError);
    EXPECT_THROW(client.clear_stored_tokens("e@example.test"), CredentialStoreError);
    // The e-mail entry is removed before "default", so a log ending here shows that the second
    // removal was not attempted.
    EXPECT_EQ(store.calls.back(), "remove e@example.test");  // stopped at the first failure
}

TEST_F(StoredSignInTest, ClearStoredTokens) {
    EXPECT_NO_THROW(client.clear_stored_tokens("nobody@example.test"));
    store.put("e@example.test", "tok-e");
    store.put("default", "tok-d");
    client.clear_stored_tokens("");
    EXPECT_EQ(store.secret("e@example.test"), "tok-e");
    EXPECT_FALSE(store.secret("default"));
    store.put("default", "tok-d");
    client.clear_stored_tokens("e@example.test");
    EXPECT_TRUE(store.entries.empty());
    store.put("default", "tok-d");
    // A name with no entry of its own still clears "default", which was put back just above.
    client.clear_stored_tokens("dev-token");
    EXPECT_TRUE(store.entries.empty());
}

}  // namespace
}  // namespace kestrane
