#pragma once

// The identity service client (email and password sign-up and sign-in, token refresh) and the
// stored sign-in in the credential store. Calls block. No failure message carries the request
// URL, the API key, an email, a password or a token.

#include <optional>
#include <stdexcept>
#include <string>

#include "auth/auth_session.h"
#include "auth/credential_store.h"
#include "net/http_client.h"

namespace kestrane {

inline constexpr const char* SERVICE_NAME = "KestraneLauncher";

// Why an identity call failed. `rejected` means the service answered and refused (a status
// from 400 to 499).
enum class AuthFailure { not_configured, network, rejected, server_error, bad_response, store };

// The identity service's codes saying that a refresh token or its user is no longer valid:
// only these make a stored sign-in useless. A passing refusal (408, 429) or a wrong or
// restricted API key says nothing about the token.
bool is_token_invalid_code(std::string_view code);

class AuthError : public std::runtime_error {
  public:
    AuthError(AuthFailure kind, const std::string& message, bool token_invalid = false)
        : std::runtime_error(message), kind_(kind), token_invalid_(token_invalid) {}
    AuthFailure kind() const { return kind_; }
    // The service said the token or the user is no longer valid.
    bool token_rejected() const { return kind_ == AuthFailure::rejected && token_invalid_; }

  private:
    AuthFailure kind_;
    bool token_invalid_;
};

struct IdentitySettings {
    std::string api_key;
    std::string identity_base;    // FIREBASE_IDENTITY_BASE, path "/v1"
    std::string securetoken_url;  // FIREBASE_SECURETOKEN_URL, path "/v1/token"
    std::optional<std::string> dev_bearer_token;

    // From the build settings and CONFIG.
    static IdentitySettings from_build();
};

class IdentityClient {
  public:
    static constexpr int kTimeoutSeconds = 30;

    IdentityClient(IdentitySettings settings, CredentialStore& store,
                   HttpClient* http_client = nullptr);

    AuthSession signup_email_password(const std::string& email, const std::string& password);
    AuthSession login_email_password(const std::string& email, const std::string& password);
    AuthSession refresh_id_token(const std::string& refresh_token);
    AuthSession dev_bearer_session() const;

    // Stored sign-in.
    void _store_refresh_token(const std::optional<std::string>& email,
                              const std::string& refresh_token);
    // Tries the hint's entry, then "default". An entry is deleted only when the service refused
    // its token; offline or during an outage it stays for the next start.
    std::optional<AuthSession> try_load_session(const std::optional<std::string>& email_hint = {});
    void clear_stored_tokens(const std::optional<std::string>& email = {});

    // Helpers.
    std::string _endpoint(const std::string& path) const;
    const std::string& _firebase_api_key() const;
    HttpResponse _safe_post_json(const std::string& url, const std::string& body);
    HttpResponse _safe_post_form(const std::string& url, const std::string& refresh_token);
    static std::string _firebase_error_detail(const HttpResponse& response);
    static AuthSession _build_session_from_response(const std::string& body,
                                                    const std::optional<std::string>& email);

  private:
    AuthSession sign_in(const std::string& path, const std::string& email,
                        const std::string& password);
    HttpResponse checked(const std::function<HttpResponse()>& post);
    HttpOptions options() const;

    IdentitySettings settings_;
    CredentialStore& store_;
    HttpClient& http_;
};

}  // namespace kestrane
