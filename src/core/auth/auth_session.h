#pragma once

#include <limits>
#include <optional>
#include <string>

namespace kestrane {

struct AuthSession {
    std::string id_token;
    std::string refresh_token;  // empty for the development session
    double expires_at = 0;  // seconds since the Unix epoch; +infinity for the development session
    std::optional<std::string> email;
    std::optional<std::string> user_id;

    // True until 60 seconds before expiry.
    bool is_valid() const;
};

double unix_now();

}  // namespace kestrane
