#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// Resolves `reference` against `base` as a relative reference (RFC 3986, section 5.2), with
// libcurl's URL parser. Throws std::runtime_error with libcurl's description when either
// cannot be parsed.
std::string resolve_reference(const std::string& base, const std::string& reference);

struct UrlParts {
    std::string scheme;       // lower case
    std::string host;         // without the brackets of an IPv6 address
    std::optional<int> port;  // only when the URL names one
    bool has_user_info = false;
};

// The parts of an absolute URL, by libcurl's URL parser; nothing when it does not parse.
std::optional<UrlParts> parse_url(const std::string& url);

// Percent-encodes every byte that cannot stand in a URL path (blank, "#", "?", "%", control
// characters, non-ASCII bytes and the like), keeping "/" as the separator.
std::string percent_encode_path(std::string_view path);

}  // namespace kestrane
