/*
 * Signs users in through Firebase's REST endpoints and keeps the refresh token in the credential
 * store, so that a later start can resume. A sign-in builds a URL carrying the API key, posts it
 * through checked(), which turns transport errors and 4xx or 5xx statuses into AuthError, then
 * parses the body into an AuthSession and stores its refresh token. try_load_session goes the
 * other way: it reads a stored token and trades it for a session through refresh_id_token. Sign-in
 * answers use camelCase keys and refresh answers snake_case ones, so each is parsed separately.
 */
#include "auth/identity_client.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "base/text_util.h"
#include "build_settings.h"
#include "settings/config.h"

namespace kestrane {

namespace {

using nlohmann::json;

// The store entry used when no email is given; sign_in writes it as well as the email's own entry.
constexpr const char* kDefaultUser = "default";

// Being noreturn lets lifetime_seconds end in this call without a return value.
[[noreturn]] void bad_response() {
    throw AuthError(AuthFailure::bad_response, "Firebase returned an unexpected response.");
}

// A missing key, a value that is not a string and an empty string all fail alike, so no session is
// built from an answer without usable tokens.
std::string required_token(const json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        bad_response();
    }
    return it->get<std::string>();
}

// A value of the wrong type counts as missing: a session works without these fields, so they must
// not fail a sign-in.
std::optional<std::string> optional_text(const json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// "expiresIn" / "expires_in": seconds as a decimal string or a number; 3600 when missing.
double lifetime_seconds(const json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || it->is_null()) return 3600;
    if (it->is_number_integer()) return static_cast<double>(it->get<std::int64_t>());
    // Fractions are cut off: 3599.9 becomes 3599.
    if (it->is_number_float()) return std::trunc(it->get<double>());
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be a number: "3600" gives 3600, while "3600s" stops at the "s" and
        // an empty string has no digits, so both end in bad_response().
        if (error == std::errc() && end == text.data() + text.size())
            return static_cast<double>(value);
    }
    bad_response();
}

// Malformed text yields a discarded value, which is not an object, so it fails in the same way as
// valid JSON of another shape, such as an array.
json parse_object(const std::string& body) {
    json data = parse_outside_json_or_discarded(body);
    if (!data.is_object()) bad_response();
    return data;
}

}  // namespace

// Wall-clock time rather than a steady clock, since expires_at counts from the Unix epoch. A
// change of the system clock therefore shifts when a session counts as expired.
double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool AuthSession::is_valid() const {
    // With expires_at at 1000 the session is valid up to, but not including, 940. Infinity minus
    // 60 is still infinity, so the development session does not expire.
    return unix_now() < expires_at - 60.0;
}

IdentitySettings IdentitySettings::from_build() {
    const Config& config = CONFIG();
    return IdentitySettings{config.firebase_api_key, std::string(build::kFirebaseIdentityBase),
                            std::string(build::kFirebaseSecuretokenUrl), config.dev_bearer_token};
}

// The store and the HTTP client are held by reference and must outlive this object. A null
// http_client selects the shared default.
IdentityClient::IdentityClient(IdentitySettings settings, CredentialStore& store,
                               HttpClient* http_client)
    : settings_(std::move(settings)),
      store_(store),
      http_(http_client != nullptr ? *http_client : default_http_client()) {}

HttpOptions IdentityClient::options() const {
    HttpOptions options;
    options.connect_timeout = std::chrono::seconds(kTimeoutSeconds);
    options.read_timeout = std::chrono::seconds(kTimeoutSeconds);
    // The URL carries the API key: it is never handed on to wherever a redirect points.
    options.follow_redirects = false;
    return options;
}

// Callers build their URL first, so a build without a key fails here before any request is made.
const std::string& IdentityClient::_firebase_api_key() const {
    if (settings_.api_key.empty()) {
        throw AuthError(AuthFailure::not_configured,
                        "Firebase public client config is missing from this build.");
    }
    return settings_.api_key;
}

// The path must start with a slash, as it is appended directly to the base.
std::string IdentityClient::_endpoint(const std::string& path) const {
    return settings_.identity_base + path + "?key=" + _firebase_api_key();
}

namespace {

// The code in an error answer's "error"."message" (which may go on after it with " : detail").
std::string firebase_error_code(const json& data) {
    // An empty result means that the body holds no readable code. It matches no known code, so
    // callers fall back to their general case.
    if (!data.is_object()) return "";
    const auto error = data.find("error");
    if (error == data.end() || !error->is_object()) return "";
    const auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return "";
    return message->get<std::string>();
}

}  // namespace

bool is_token_invalid_code(std::string_view code) {
    // "TOKEN_EXPIRED : detail" is cut at position 13, leaving "TOKEN_EXPIRED". Without a separator
    // find gives npos and the whole text is kept.
    const std::string_view head = trim_view(code.substr(0, code.find(" :")));
    for (const char* known :
         {"TOKEN_EXPIRED", "INVALID_REFRESH_TOKEN", "USER_DISABLED", "USER_NOT_FOUND"}) {
        if (head == known) return true;
    }
    return false;
}

// Returns fixed phrases only; nothing from the response body is copied into the message.
std::string IdentityClient::_firebase_error_detail(const HttpResponse& response) {
    const json data = parse_outside_json_or_discarded(response.body);
    if (data.is_discarded()) return "Firebase returned an unexpected response";
    const std::string code = firebase_error_code(data);
    // Matched by its beginning, whatever follows; the codes in the table below must match exactly.
    if (code.starts_with("WEAK_PASSWORD")) return "the password is too weak";
    static const std::pair<const char*, const char*> kDetails[] = {
        {"EMAIL_EXISTS", "that email is already registered"},
        {"EMAIL_NOT_FOUND", "no account exists for that email"},
        {"INVALID_EMAIL", "the email address is invalid"},
        {"INVALID_LOGIN_CREDENTIALS", "invalid email or password"},
        {"INVALID_PASSWORD", "invalid email or password"},
        {"MISSING_PASSWORD", "enter a password"},
        {"OPERATION_NOT_ALLOWED", "email/password sign-in is disabled in Firebase"},
        {"USER_DISABLED", "that account is disabled"},
        // The service's answers to a refresh token it no longer takes (the emulator's and the
        // real service's alike).
        {"INVALID_REFRESH_TOKEN", "the sign-in has expired; sign in again"},
        {"TOKEN_EXPIRED", "the sign-in has expired; sign in again"},
        {"USER_NOT_FOUND", "that account no longer exists"},
    };
    // The service may add " : explanation" after the code.
    const std::string head = trim(std::string_view(code).substr(0, code.find(" :")));
    for (const auto& [known, detail] : kDetails) {
        if (head == known) return detail;
    }
    return "Firebase rejected the request";
}

// Takes the request as a callable so that it runs inside the try block here, giving JSON and form
// posts the same error handling.
HttpResponse IdentityClient::checked(const std::function<HttpResponse()>& post) {
    HttpResponse response;
    try {
        response = post();
    } catch (const HttpError&) {
        // The transport's own words may name the host or the address: they stay out.
        throw AuthError(AuthFailure::network, "Network error during authentication.");
    }
    if (response.status >= 400 && response.status <= 599) {
        // Only a 4xx can condemn the token: a 503 whose body names TOKEN_EXPIRED is still a
        // server_error, and the stored entry survives it.
        const bool token_invalid =
            response.status < 500 && is_token_invalid_code(firebase_error_code(
                                         parse_outside_json_or_discarded(response.body)));
        // For example, INVALID_PASSWORD with status 400 reads "Authentication request failed:
        // invalid email or password (status 400)."
        throw AuthError(response.status < 500 ? AuthFailure::rejected : AuthFailure::server_error,
                        "Authentication request failed: " + _firebase_error_detail(response) +
                            " (status " + std::to_string(response.status) + ").",
                        token_invalid);
    }
    // Any status outside 400 to 599 gets through; the parsing of the body then decides whether the
    // answer is usable.
    return response;
}

HttpResponse IdentityClient::_safe_post_json(const std::string& url, const std::string& body) {
    // Capturing by reference works because checked() runs the lambda before it returns.
    return checked([&] { return http_.post_json(url, body, options()); });
}

HttpResponse IdentityClient::_safe_post_form(const std::string& url,
                                             const std::string& refresh_token) {
    return checked([&] {
        return http_.post_form(
            url, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}, options());
    });
}

AuthSession IdentityClient::_build_session_from_response(const std::string& body,
                                                         const std::optional<std::string>& email) {
    const json data = parse_object(body);
    AuthSession session;
    session.id_token = required_token(data, "idToken");
    session.refresh_token = required_token(data, "refreshToken");
    // Counted from when the answer is parsed: at time 1000 with "3600" the session expires at
    // 4600, and is_valid() turns false at 4540.
    session.expires_at = unix_now() + lifetime_seconds(data, "expiresIn");
    session.email = email;
    session.user_id = optional_text(data, "localId");
    return session;
}

AuthSession IdentityClient::sign_in(const std::string& path, const std::string& email,
                                    const std::string& password) {
    const std::string url = _endpoint(path);
    const std::string body =
        json{{"email", email}, {"password", password}, {"returnSecureToken", true}}.dump();
    // A refused request or an unusable answer throws here, before the store is touched, so a
    // failed sign-in leaves earlier entries as they were.
    AuthSession session = _build_session_from_response(_safe_post_json(url, body).body, email);
    _store_refresh_token(email, session.refresh_token);
    // The second copy lets try_load_session find the latest sign-in without an email hint.
    _store_refresh_token(std::nullopt, session.refresh_token);
    return session;
}

AuthSession IdentityClient::signup_email_password(const std::string& email,
                                                  const std::string& password) {
    return sign_in("/accounts:signUp", email, password);
}

AuthSession IdentityClient::login_email_password(const std::string& email,
                                                 const std::string& password) {
    return sign_in("/accounts:signInWithPassword", email, password);
}

// Does not touch the credential store; the new refresh token is handed back in the session.
AuthSession IdentityClient::refresh_id_token(const std::string& refresh_token) {
    const std::string url = settings_.securetoken_url + "?key=" + _firebase_api_key();
    const json data = parse_object(_safe_post_form(url, refresh_token).body);
    AuthSession session;
    session.id_token = required_token(data, "id_token");
    session.refresh_token = required_token(data, "refresh_token");
    session.expires_at = unix_now() + lifetime_seconds(data, "expires_in");
    session.email = optional_text(data, "email");
    session.user_id = optional_text(data, "user_id");
    return session;
}

// Makes no request and stores nothing. An empty token is treated like an absent one.
AuthSession IdentityClient::dev_bearer_session() const {
    if (!settings_.dev_bearer_token || settings_.dev_bearer_token->empty()) {
        throw AuthError(AuthFailure::not_configured,
                        "Development bearer token is missing from this build.");
    }
    return AuthSession{*settings_.dev_bearer_token, "", std::numeric_limits<double>::infinity(),
                       "dev-token", "dev-token"};
}

void IdentityClient::_store_refresh_token(const std::optional<std::string>& email,
                                          const std::string& refresh_token) {
    // An absent email and an empty one both select the default entry.
    const std::string user = email && !email->empty() ? *email : kDefaultUser;
    store_.write(SERVICE_NAME, user, refresh_token);
}

std::optional<AuthSession> IdentityClient::try_load_session(
    const std::optional<std::string>& email_hint) {
    const bool has_hint = email_hint && !email_hint->empty();
    std::vector<std::string> users;
    if (has_hint) users.push_back(*email_hint);
    // The default entry comes last, so it is tried only when the hinted one gave no session.
    users.emplace_back(kDefaultUser);
    for (const std::string& user : users) {
        const std::optional<std::string> token = store_.read(SERVICE_NAME, user);
        if (!token || token->empty()) continue;
        // Any AuthError moves on to the next entry, so callers see an empty result rather than a
        // failed refresh. Errors from the store itself are not AuthErrors and do leave this
        // method.
        try {
            AuthSession session = refresh_id_token(*token);
            session.email = has_hint ? email_hint : std::nullopt;
            return session;
        } catch (const AuthError& error) {
            // Only a token the service refused is useless; offline, during an outage or in a
            // build without the client config, the entry stays for the next attempt.
            if (error.token_rejected()) {
                try {
                    // The entry may already be gone, which is the state wanted here, so
                    // CredentialNotFound is ignored.
                    store_.remove(SERVICE_NAME, user);
                } catch (const CredentialNotFound&) {
                }
            }
        }
    }
    return std::nullopt;
}

// The default entry is removed with or without an email, otherwise try_load_session could still
// resume from it. An entry under another email stays.
void IdentityClient::clear_stored_tokens(const std::optional<std::string>& email) {
    std::vector<std::string> users;
    if (email && !email->empty()) users.push_back(*email);
    users.emplace_back(kDefaultUser);
    for (const std::string& user : users) {
        // The try sits inside the loop so that a missing email entry does not stop the default one
        // from being removed.
        try {
            store_.remove(SERVICE_NAME, user);
        } catch (const CredentialNotFound&) {
        }
    }
}

}  // namespace kestrane
