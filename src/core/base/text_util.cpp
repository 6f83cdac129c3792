/*
 * Small text helpers for trimming, lowercasing, times, escaping and counts. They keep no state of
 * their own. The two that return a string_view cut the caller's text without copying, so the
 * result is valid only as long as that text is. Time runs in two directions here: parse_utc_time
 * reads a strict UTC stamp into a time_t, and format_local_time writes a time_t in the local zone.
 */
#include "base/text_util.h"

#include <cctype>
#include <chrono>
#include <cstdio>

#include "platform/system.h"

namespace kestrane {

namespace {
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

std::string_view trim_view(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 0x7f can be as plain char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view rstrip_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::optional<std::time_t> parse_utc_time(std::string_view text) {
    const std::string copy(text);
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int end = 0;
    // "%n" stores how many characters were consumed and is not counted among the 6 conversions.
    // What follows that position is checked separately below.
    if (std::sscanf(copy.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u%n", &year, &month, &day, &hour, &minute,
                    &second, &end) != 6) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(static_cast<std::size_t>(end));
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
    }
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year} / month / day};
    // After an optional fraction, which is dropped, just "Z" may remain, so an offset such as
    // "+02:00" is refused. date.ok() turns away days like 2023-02-29.
    if (rest != "Z" || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const sys_seconds at = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
    return static_cast<std::time_t>(at.time_since_epoch().count());
}

std::string format_local_time(std::time_t moment, const char* format) {
    const std::tm local = platform::local_time(moment);
    char buffer[64];
    // strftime returns 0 when the result does not fit the buffer, which gives an empty string.
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

std::string escape_control_characters(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\u00";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

std::string count_text(std::int64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace kestrane
