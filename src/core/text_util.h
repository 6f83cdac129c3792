#pragma once

#include <string>
#include <string_view>

namespace kestrane {

// Removes ASCII white space from both ends.
std::string_view trim_view(std::string_view text);
inline std::string trim(std::string_view text) {
    return std::string(trim_view(text));
}
std::string ascii_lower(std::string_view text);
// Removes every trailing "/".
std::string_view rstrip_slashes(std::string_view text);

}  // namespace kestrane
