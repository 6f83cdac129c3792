/*
 * Runs the identity client against a scripted loopback service and an in-memory credential store.
 * A test sets the service's status and body, or makes it refuse a token, then calls the client and
 * looks at the session returned, the requests the service recorded and the calls the store saw.
 * Signing in and signing up write to the store, while a token refresh and the development session
 * leave it untouched. Failures are mostly compared as complete messages, and one test gathers
 * messages from many kinds of failure to search them for secrets.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <cmath>

#include "auth/identity_client.h"
#include "support/identity_service.h"
#include "support/memory_store.h"

namespace kestrane {
namespace {

// Runs a call and gives back the message of its failure. The marker for a call that does not fail
// is "(no failure)", which the secrets test below checks for.
constexpr auto failure = testing::failure_message;

using nlohmann::json;
using testing::FakeIdentityService;
using testing::MemoryCredentialStore;

// GoogleTest builds a new fixture for each test, so requests and store calls start from nothing.
// The client is declared last because its initialiser uses the service's settings and the store.
// Members are also destroyed in reverse order, so the client goes before both.
class IdentityTest : public ::testing::Test {
  protected:
    FakeIdentityService service;
    MemoryCredentialStore store;
    IdentityClient client{service.settings(), store};
};

TEST_F(IdentityTest, SignInSendsTheCallAndStoresTheTokenTwice) {
    // Taken before the call, so the expected expiry is this time plus the lifetime. The tolerance
    // of 5 seconds covers the time the call takes.
    const double before = unix_now();
    const AuthSession session = client.login_email_password("ann@example.test", "pw");
    // An ASSERT, because requests[0] below must not be read from an empty list. The reference
    // taken from it is last used before the second call adds a request.
    ASSERT_EQ(service.requests.size(), 1u);
    const auto& request = service.requests[0];
    EXPECT_EQ(request.path, "/v1/accounts:signInWithPassword");
    EXPECT_EQ(request.get_param_value("key"), "TEST-KEY");
    EXPECT_EQ(
        json::parse(request.body),
        (json{{"email", "ann@example.test"}, {"password", "pw"}, {"returnSecureToken", true}}));
    EXPECT_EQ(session.id_token, "id-1");
    EXPECT_EQ(session.refresh_token, "rt-1");
    EXPECT_EQ(session.email, "ann@example.test");
    EXPECT_EQ(session.user_id, "uid-1");
    EXPECT_NEAR(session.expires_at, before + 3600, 5);
    // Checks the order as well as the content: the entry for the e-mail address is written before
    // "default".
    EXPECT_EQ(store.calls, (std::vector<std::string>{"write ann@example.test", "write default"}));
    EXPECT_EQ(store.secret("default"), "rt-1");

    client.signup_email_password("bob@example.test", "pw2");
    EXPECT_EQ(service.requests.back().path, "/v1/accounts:signUp");
    EXPECT_EQ(store.secret("bob@example.test"), "rt-1");
    EXPECT_EQ(store.secret("ann@example.test"), "rt-1");  // earlier entries stay
}

TEST_F(IdentityTest, ExpiryAsStringNumberOrMissing) {
    // Each fragment brings its own trailing comma, so the empty one still leaves valid JSON around
    // it. The lifetime may be a string ("120") or a number (7200), and without one the client
    // assumes 3600 seconds.
    for (const auto& [expires, seconds] : std::vector<std::pair<std::string, double>>{
             {R"("expiresIn": "120",)", 120}, {R"("expiresIn": 7200,)", 7200}, {"", 3600}}) {
        service.sign_in_body =
            R"({"idToken": "i", "refreshToken": "r", )" + expires + R"( "x": 1})";
        const double before = unix_now();
        const AuthSession session = client.login_email_password("a@example.test", "p");
        EXPECT_NEAR(session.expires_at, before + seconds, 5) << expires;
        // The body carries no user id, which leaves the field empty and does not fail the sign-in.
        EXPECT_EQ(session.user_id, std::nullopt);
    }
}

TEST_F(IdentityTest, ErrorResponsesBecomePlayerReadableMessages) {
    auto error_body = [](const std::string& code) {
        return json{{"error", {{"code", 400}, {"message", code}}}}.dump();
    };
    struct Case {
        int status;
        std::string body;
        std::string detail;
    };
    // Three outcomes are told apart. A known code gets its own sentence, even with text after it,
    // as in "WEAK_PASSWORD : Password should be...". JSON with an unknown, empty or absent code is
    // "rejected the request". A body that is not JSON is "an unexpected response". The status is
    // appended in each case, so the last entry ends in "(status 503)."
    const std::vector<Case> cases = {
        {400, error_body("EMAIL_EXISTS"), "that email is already registered"},
        {400, error_body("EMAIL_NOT_FOUND"), "no account exists for that email"},
        {400, error_body("INVALID_EMAIL"), "the email address is invalid"},
        {400, error_body("INVALID_LOGIN_CREDENTIALS"), "invalid email or password"},
        {400, error_body("INVALID_PASSWORD"), "invalid email or password"},
        {400, error_body("MISSING_PASSWORD"), "enter a password"},
        {400, error_body("OPERATION_NOT_ALLOWED"),
         "email/password sign-in is disabled in Firebase"},
        {400, error_body("USER_DISABLED"), "that account is disabled"},
        {400, error_body("WEAK_PASSWORD : Password should be at least 6 characters"),
         "the password is too weak"},
        {400, error_body("INVALID_REFRESH_TOKEN"), "the sign-in has expired; sign in again"},
        {400, error_body("TOKEN_EXPIRED"), "the sign-in has expired; sign in again"},
        {400, error_body("USER_NOT_FOUND : no user record"), "that account no longer exists"},
        {400, error_body("SOMETHING_NEW"), "Firebase rejected the request"},
        {400, error_body(""), "Firebase rejected the request"},
        {400, R"({"error": {"code": 400}})", "Firebase rejected the request"},
        {400, R"({"error": "flat"})", "Firebase rejected the request"},
        {400, "<html><body>Bad</body></html>", "Firebase returned an unexpected response"},
        {400, "", "Firebase returned an unexpected response"},
        {503, error_body("UNAVAILABLE"), "Firebase rejected the request"},
    };
    for (const Case& c : cases) {
        service.sign_in_status = c.status;
        service.sign_in_body = c.body;
        EXPECT_EQ(failure([&] { client.login_email_password("a@example.test", "p"); }),
                  "Authentication request failed: " + c.detail + " (status " +
                      std::to_string(c.status) + ").")
            << c.body;
    }
    // Covers the whole loop: no refused sign-in may leave a call in the store's log.
    EXPECT_TRUE(store.calls.empty());
}

TEST_F(IdentityTest, SuccessWithoutTokensFailsAndStoresNothing) {
    // Each token is missing once, then comes valid JSON that is not an object, then text that is
    // not JSON. All four must count as a bad response before the store is touched, so half a
    // session is never saved.
    for (const std::string body :
         {R"({"refreshToken": "r"})", R"({"idToken": "i"})", "[]", "<html>"}) {
        service.sign_in_body = body;
        try {
            client.login_email_password("a@example.test", "p");
            // Records the failure without leaving the test, so the remaining bodies are still
            // tried.
            ADD_FAILURE() << body;
        } catch (const AuthError& error) {
            EXPECT_EQ(error.kind(), AuthFailure::bad_response);
        }
    }
    EXPECT_TRUE(store.calls.empty());
}

TEST_F(IdentityTest, NetworkFailureAndMissingConfiguration) {
    // The inner scope destroys the server before its port is used, which leaves a loopback address
    // where that server no longer listens.
    int port;
    {
        testing::HttpsServer gone;
        port = gone.port();
    }
    IdentitySettings unreachable = service.settings();
    unreachable.identity_base = "https://127.0.0.1:" + std::to_string(port) + "/v1";
    unreachable.securetoken_url = "https://127.0.0.1:" + std::to_string(port) + "/v1/token";
    IdentityClient offline(unreachable, store);
    EXPECT_EQ(failure([&] { offline.login_email_password("a@example.test", "p"); }),
              "Network error during authentication.");
    EXPECT_EQ(failure([&] { offline.refresh_id_token("t"); }),
              "Network error during authentication.");

    // These settings lack the client configuration. All three calls must fail before anything is
    // sent, which the empty request list at the end confirms. The offline client above adds no
    // requests either, as its addresses point elsewhere.
    IdentityClient unconfigured(service.settings(""), store);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { unconfigured.login_email_password("a@example.test", "p"); },
             [&] { unconfigured.signup_email_password("a@example.test", "p"); },
             [&] { unconfigured.refresh_id_token("t"); }}) {
        EXPECT_EQ(failure(call), "Firebase public client config is missing from this build.");
    }
    EXPECT_TRUE(service.requests.empty());
}

TEST_F(IdentityTest, StoreRefusalFailsTheSignIn) {
    // The store's own text must reach the caller unchanged. The service has accepted the sign-up
    // by then, but a token that cannot be saved still fails the whole call.
    store.fail_with = "The name org.freedesktop.secrets was not provided by any .service files";
    EXPECT_EQ(failure([&] { client.signup_email_password("a@example.test", "p"); }),
              *store.fail_with);
}

TEST_F(IdentityTest, RefreshExchangesTheTokenAndStoresNothing) {
    // The token holds a space, "/", "+", "&" and "=", which have to be escaped in a form body. A
    // bare "&" would cut the value short and a bare "+" would be read as a space. The service
    // builds its answer from the token it received, so the session fields below also show that it
    // arrived whole.
    const AuthSession session = client.refresh_id_token("good token/+&=");
    const auto& request = service.requests.back();
    EXPECT_EQ(request.path, "/v1/token");
    EXPECT_EQ(request.get_param_value("key"), "TEST-KEY");
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.get_param_value("grant_type"), "refresh_token");
    EXPECT_EQ(request.get_param_value("refresh_token"), "good token/+&=");
    EXPECT_EQ(session.id_token, "id-for-good token/+&=");
    EXPECT_EQ(session.refresh_token, "next-good token/+&=");
    EXPECT_EQ(session.email, "service@example.test");
    EXPECT_EQ(session.user_id, "uid-good token/+&=");
    // The new refresh token exists only in the returned session; this call does not save it.
    EXPECT_TRUE(store.calls.empty());
}

TEST_F(IdentityTest, NoFailureMessageCarriesASecret) {
    const std::string email = "alice.SECRET-MAIL@example.test";
    const std::string password = "SECRET-PASSWORD-9";
    const std::string token = "SECRET-REFRESH-TOKEN";
    const std::string key = "SECRET-API-KEY-0000000000000000000000000";
    IdentityClient keyed(service.settings(key), store);
    std::vector<std::string> messages;
    auto collect = [&](const std::function<void()>& run) { messages.push_back(failure(run)); };
    // Two calls for each of four statuses give 8 messages. The five collected after the loop bring
    // the total to 13.
    for (int status : {400, 401, 500, 503}) {
        service.sign_in_status = status;
        // The service's own error text repeats the e-mail address and password after the code, so
        // a message that passed that text on would be caught.
        service.sign_in_body =
            json{{"error", {{"message", "INVALID_PASSWORD " + email + password}}}}.dump();
        collect([&] { keyed.login_email_password(email, password); });
        collect([&] { keyed.signup_email_password(email, password); });
    }
    service.sign_in_status = 200;
    service.sign_in_body = "{}";
    collect([&] { keyed.login_email_password(email, password); });
    service.refused.insert(token);
    collect([&] { keyed.refresh_id_token(token); });
    service.server_error = true;
    collect([&] { keyed.refresh_id_token(token); });
    IdentitySettings unreachable = service.settings(key);
    unreachable.identity_base = "https://127.0.0.1:1/v1";
    unreachable.securetoken_url = "https://127.0.0.1:1/v1/token";
    IdentityClient offline(unreachable, store);
    collect([&] { offline.login_email_password(email, password); });
    collect([&] { offline.refresh_id_token(token); });
    store.fail_with = "store broke";
    for (const std::string& message : messages) {
        // A call that went through would add the marker text, which holds no secret and would pass
        // the search below unnoticed.
        EXPECT_NE(message, "(no failure)");
        // Besides the credentials, the list has host names and pieces of the request URL
        // ("accounts:", "key="), so a message that quotes the address is caught too.
        for (const std::string& secret :
             {email, password, token, key, service.server.host(), std::string("127.0.0.1:1"),
              std::string("accounts:"), std::string("key=")}) {
            EXPECT_EQ(message.find(secret), std::string::npos) << message << " holds " << secret;
        }
    }
}

// A session stops counting as valid about a minute before it expires: with 61 seconds left it is
// valid, with 59 it is not. The spare second on each side keeps the time between two lines from
// changing the result.
TEST(AuthSessionValidity, SixtySecondsOfMargin) {
    AuthSession session;
    session.expires_at = unix_now() + 61;
    EXPECT_TRUE(session.is_valid());
    session.expires_at = unix_now() + 59;
    EXPECT_FALSE(session.is_valid());
}

TEST(DevelopmentSession, ValidForeverWithoutARefreshToken) {
    MemoryCredentialStore store;
    IdentitySettings settings;
    // Default settings hold no development token, and asking for the session then fails instead of
    // returning an empty one.
    EXPECT_EQ(failure([&] { IdentityClient(settings, store).dev_bearer_session(); }),
              "Development bearer token is missing from this build.");
    settings.dev_bearer_token = "header.payload.signature";
    const AuthSession session = IdentityClient(settings, store).dev_bearer_session();
    EXPECT_EQ(session.id_token, "header.payload.signature");
    EXPECT_EQ(session.refresh_token, "");
    // An infinite expiry passes the margin test at any clock time. That matters because the
    // session has no refresh token to renew it with.
    EXPECT_TRUE(std::isinf(session.expires_at));
    EXPECT_TRUE(session.is_valid());
    EXPECT_EQ(session.email, "dev-token");
    EXPECT_EQ(session.user_id, "dev-token");
    EXPECT_TRUE(store.calls.empty());
}

}  // namespace
}  // namespace kestrane
