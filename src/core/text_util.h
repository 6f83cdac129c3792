#pragma once

#include <ctime>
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

// The moment in local time, formatted with strftime.
std::string format_local_time(std::time_t moment, const char* format);

}  // namespace kestrane
