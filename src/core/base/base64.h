#pragma once

// Standard base64 (RFC 4648, with padding), as signed documents carry their payload and
// signatures.

#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

std::string base64_encode(std::string_view bytes);
// The bytes of a canonical encoding; nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestrane
