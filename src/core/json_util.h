#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kestrane {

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
