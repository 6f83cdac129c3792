#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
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

// Control characters (below 0x20, and 0x7f) as "\u00XX", everything else unchanged: text from
// outside can then neither break a log line nor end a message early.
std::string escape_control_characters(std::string_view text);

// "1 file", "2 files": a count with its noun, in the singular for one.
std::string count_text(std::int64_t count, const std::string& noun);

// "2027-01-20T18:00:00Z" (seconds may carry a fraction, which is dropped) in seconds since the
// epoch; nothing for another form or a day that does not exist.
std::optional<std::time_t> parse_utc_time(std::string_view text);

// The moment in local time, formatted with strftime.
std::string format_local_time(std::time_t moment, const char* format);

}  // namespace kestrane
