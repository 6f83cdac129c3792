#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane {

// Documents read from outside may nest at most this deep: copying or printing a value
// recurses, so a few hundred kilobytes of "[[[[…" would otherwise exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;

// Whether the text opens more than `limit` arrays or objects inside one another (brackets in
// strings do not count). Malformed text is left for the parser to refuse.
bool json_nesting_exceeds(std::string_view text, int limit = kMaxJsonDepth);

// A document nested deeper than kMaxJsonDepth.
class JsonTooDeepError : public std::runtime_error {
  public:
    JsonTooDeepError() : std::runtime_error("JSON is nested too deeply") {}
};

// Parses JSON from a server or a file. Throws JsonTooDeepError beyond kMaxJsonDepth, and the
// parser's own error for text that is not JSON.
template <class Json = nlohmann::json>
Json parse_outside_json(std::string_view text) {
    if (json_nesting_exceeds(text)) throw JsonTooDeepError();
    return Json::parse(text);
}

// As parse_outside_json, but any failure gives a discarded value instead of an exception.
template <class Json = nlohmann::json>
Json parse_outside_json_or_discarded(std::string_view text) {
    if (json_nesting_exceeds(text)) return Json(nlohmann::json::value_t::discarded);
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Truth of a JSON value as the manifests use it: null, false, 0, "" and empty arrays or
// objects are false; everything else is true.
template <class Json>
bool json_truthy(const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return false;
        case nlohmann::json::value_t::boolean:
            return value.template get<bool>();
        case nlohmann::json::value_t::number_integer:
            return value.template get<std::int64_t>() != 0;
        case nlohmann::json::value_t::number_unsigned:
            return value.template get<std::uint64_t>() != 0;
        case nlohmann::json::value_t::number_float:
            return value.template get<double>() != 0.0;
        case nlohmann::json::value_t::string:
            return !value.template get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::binary:
            return !value.empty();
    }
    return false;
}

// The launcher's JSON text: two-space indentation, "\u" escapes outside ASCII, the platform's
// line break, no line break after the closing brace.
std::string dump_launcher_json(const nlohmann::ordered_json& value);

}  // namespace kestrane
