#pragma once

// A loopback stand-in for the identity service's three REST calls, with the answers a test
// chooses. Refresh tokens map to outcomes: a known good token gets new tokens, anything in
// `refused` gets a 400, and `server_error` makes every call answer 503.

#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "auth/identity_client.h"
#include "support/https_fixture.h"

namespace kestrane::testing {

class FakeIdentityService {
  public:
    FakeIdentityService() {
        Route route;
        route.handler = [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
            return true;
        };
        server.serve("/v1/accounts:signUp", route);
        server.serve("/v1/accounts:signInWithPassword", route);
        server.serve("/v1/token", route);
    }

    IdentitySettings settings(const std::string& api_key = "TEST-KEY") const {
        return IdentitySettings{api_key, server.url("/v1"), server.url("/v1/token"), std::nullopt};
    }

    // What the next sign-up or sign-in answers: a status and a body.
    int sign_in_status = 200;
    std::string sign_in_body = R"({"idToken": "id-1", "refreshToken": "rt-1", "expiresIn": "3600",
        "localId": "uid-1"})";
    std::set<std::string> refused;
    // Refresh tokens answered with this status and error message instead.
    std::map<std::string, std::pair<int, std::string>> refresh_answers;
    bool server_error = false;
    std::string refresh_email = "service@example.test";

    std::vector<httplib::Request> requests;
    HttpsServer server;

  private:
    void handle(const httplib::Request& request, httplib::Response& response) {
        requests.push_back(request);
        if (server_error) {
            response.status = 503;
            response.set_content("<html>down</html>", "text/html");
            return;
        }
        if (request.path == "/v1/token") {
            const std::string token = request.get_param_value("refresh_token");
            if (const auto answer = refresh_answers.find(token); answer != refresh_answers.end()) {
                response.status = answer->second.first;
                response.set_content(nlohmann::json{{"error",
                                                     {{"code", answer->second.first},
                                                      {"message", answer->second.second}}}}
                                         .dump(),
                                     "application/json");
                return;
            }
            if (refused.contains(token) || token.empty()) {
                response.status = 400;
                response.set_content(
                    R"({"error": {"code": 400, "message": "INVALID_REFRESH_TOKEN"}})",
                    "application/json");
                return;
            }
            response.set_content(nlohmann::json{{"id_token", "id-for-" + token},
                                                {"refresh_token", "next-" + token},
                                                {"expires_in", "3600"},
                                                {"email", refresh_email},
                                                {"user_id", "uid-" + token}}
                                     .dump(),
                                 "application/json");
            return;
        }
        response.status = sign_in_status;
        response.set_content(sign_in_body, "application/json");
    }
};

}  // namespace kestrane::testing
