#pragma once

#include <string>
#include <string_view>

namespace kestrane {

// Resolves `reference` against `base` as a relative reference (RFC 3986, section 5.2), with
// libcurl's URL parser. Throws std::runtime_error with libcurl's description when either
// cannot be parsed.
std::string resolve_reference(const std::string& base, const std::string& reference);

// Percent-encodes every byte that cannot stand in a URL path (blank, "#", "?", "%", control
// characters, non-ASCII bytes and the like), keeping "/" as the separator.
std::string percent_encode_path(std::string_view path);

}  // namespace kestrane
