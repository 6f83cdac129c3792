/*
 * Joins service and user with a slash: "launcher" and "ann" give "launcher/ann".
 */
#include "platform/credentials.h"

namespace kestrane::platform {

std::string credential_target(std::string_view service, std::string_view user) {
    std::string target(service);
    target += '/';
    target += user;
    return target;
}

}  // namespace kestrane::platform
